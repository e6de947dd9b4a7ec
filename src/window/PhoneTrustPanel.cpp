#include "window/PhoneTrustPanel.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "console/ServerAddresses.h"
#include "tls/CwTrustPage.h"
#include "window/QrCode.h"
#include "window/WindowResources.h"

namespace cw {

namespace {

QLabel* TextLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  label->setWordWrap(true);
  return label;
}

QLabel* CodeLabel(const QImage& image, const char* name, const QString& address, QWidget* parent) {
  auto* code = new QLabel(parent);
  code->setObjectName(QString::fromLatin1(name));
  code->setPixmap(QPixmap::fromImage(image));
  code->setAlignment(Qt::AlignCenter);
  code->setToolTip(QStringLiteral("Scan with a phone to open ") + address);
  return code;
}

QString Steps(const auto& steps) {
  QString text;
  int number = 0;
  for (const char* step : steps)
    text += QStringLiteral("%1. %2\n").arg(++number).arg(QString::fromUtf8(step));
  return text.trimmed();
}

}  // namespace

PhoneTrustPanel::PhoneTrustPanel(const QString& installAddress, const QString& httpsAddress,
                                 bool withSteps, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("PhoneTrustPanel"));
  installImage_ = QrCodeImage(installAddress, 4);
  openImage_ = QrCodeImage(httpsAddress, 4);
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->addWidget(TextLabel(QStringLiteral("1. Install the local authority:"), this), 0, 0);
  grid->addWidget(TextLabel(QStringLiteral("2. Then open:"), this), 0, 1);
  // An address reads, and is copied, best on one line.
  auto* install = TextLabel(installAddress, this);
  install->setObjectName(QStringLiteral("lbInstallAddress"));
  install->setWordWrap(false);
  install->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* open = TextLabel(httpsAddress, this);
  open->setObjectName(QStringLiteral("lbOpenAddress"));
  open->setWordWrap(false);
  open->setTextInteractionFlags(Qt::TextSelectableByMouse);
  grid->addWidget(install, 1, 0);
  grid->addWidget(open, 1, 1);
  grid->addWidget(CodeLabel(installImage_, "lbInstallCode", installAddress, this), 2, 0);
  grid->addWidget(CodeLabel(openImage_, "lbOpenCode", httpsAddress, this), 2, 1);
  if (withSteps) {
    auto* android = TextLabel(QStringLiteral("Android\n") + Steps(AndroidTrustSteps), this);
    auto* ios = TextLabel(QStringLiteral("iPhone and iPad\n") + Steps(IosTrustSteps), this);
    android->setObjectName(QStringLiteral("lbAndroidSteps"));
    ios->setObjectName(QStringLiteral("lbIosSteps"));
    grid->addWidget(android, 3, 0, Qt::AlignTop);
    grid->addWidget(ios, 3, 1, Qt::AlignTop);
  }
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 1);
  grid->setHorizontalSpacing(24);
}

TfrmPhoneTrustDlg::TfrmPhoneTrustDlg(const ServerAddresses& addresses, QWidget* parent)
    : QDialog(parent) {
  setObjectName(QStringLiteral("frmPhoneTrustDlg"));
  setWindowTitle(QStringLiteral("Trust on a phone"));
  setWindowIcon(ProductIcon());
  auto* layout = new QVBoxLayout(this);
  if (!addresses.Install.empty() && !addresses.Network.empty()) {
    panel_ = new PhoneTrustPanel(QString::fromStdString(addresses.Install.front()),
                                 QString::fromStdString(addresses.Network.front()), true, this);
    layout->addWidget(panel_);
  } else {
    auto* why = TextLabel(
        addresses.Local.empty()
            ? QStringLiteral("Activate the server with \"Use SSL\" first: the phone opens its "
                             "addresses on the network.")
            : QStringLiteral(
                  "The server offers no install page: it needs \"Use SSL\", every "
                  "address, a certificate from the local authority, and a network "
                  "address that the certificate names (Make new adds the current ones)."),
        this);
    why->setObjectName(QStringLiteral("lbNoInstallPage"));
    layout->addWidget(why);
  }
  auto* close = new QDialogButtonBox(QDialogButtonBox::Close, this);
  connect(close, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(close);
  // Wrapped steps need their height for the width they get, which a
  // dialog sized from its hints alone would cut short.
  constexpr int Width = 640;
  setMinimumSize(Width, layout->totalHeightForWidth(Width));
}

}  // namespace cw
