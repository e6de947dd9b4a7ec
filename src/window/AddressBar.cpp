#include "window/AddressBar.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "console/ServerAddresses.h"
#include "window/PhoneTrustPanel.h"
#include "window/QrCode.h"

namespace cw {

namespace {

QToolButton* MakeButton(QWidget* parent, const char* name, const QString& caption,
                        const QString& tip) {
  auto* button = new QToolButton(parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setText(caption);
  button->setToolTip(tip);
  button->setAutoRaise(true);
  return button;
}

}  // namespace

AddressPopup::AddressPopup(const QStringList& addresses, const QStringList& install,
                           QWidget* parent)
    : QFrame(parent, Qt::Popup) {
  setObjectName(QStringLiteral("AddressPopup"));
  setFrameStyle(QFrame::Panel | QFrame::Raised);
  setAttribute(Qt::WA_DeleteOnClose);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 8, 10, 10);
  auto* caption = new QLabel(QStringLiteral("On the same network, open:"), this);
  layout->addWidget(caption);
  for (const QString& address : addresses) {
    auto* line = new QLabel(this);
    line->setTextFormat(Qt::PlainText);
    line->setText(address);
    line->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(line);
  }
  if (!addresses.isEmpty() && !install.isEmpty()) {
    auto* panel = new PhoneTrustPanel(install.front(), addresses.front(), false, this);
    qrImage_ = panel->OpenQrImage();
    installImage_ = panel->InstallQrImage();
    layout->addWidget(panel);
  } else if (!addresses.isEmpty()) {
    qrImage_ = QrCodeImage(addresses.front());
    auto* code = new QLabel(this);
    code->setObjectName(QStringLiteral("lbQrCode"));
    code->setPixmap(QPixmap::fromImage(qrImage_));
    code->setAlignment(Qt::AlignCenter);
    code->setToolTip(QStringLiteral("Scan with a phone to open ") + addresses.front());
    layout->addWidget(code);
  }
}

AddressBar::AddressBar(QWidget* parent)
    : QWidget(parent), opener_([](const QUrl& url) { return QDesktopServices::openUrl(url); }) {
  setObjectName(QStringLiteral("AddressBar"));
  lbAddress = new QLabel(this);
  lbAddress->setObjectName(QStringLiteral("lbAddress"));
  lbAddress->setTextFormat(Qt::RichText);
  lbAddress->setOpenExternalLinks(false);
  lbAddress->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  btnOpenBrowser = MakeButton(this, "btnOpenBrowser", QStringLiteral("Open in browser"),
                              QStringLiteral("Open the address in the desktop's browser"));
  btnCopyAddress = MakeButton(this, "btnCopyAddress", QStringLiteral("Copy"),
                              QStringLiteral("Copy the address to the clipboard"));
  btnNetwork = MakeButton(this, "btnNetwork", QStringLiteral("Network..."),
                          QStringLiteral("Addresses on the network, with a QR code for a phone"));

  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(4, 0, 0, 0);
  layout->setSpacing(2);
  layout->addWidget(lbAddress);
  layout->addSpacing(4);
  layout->addWidget(btnOpenBrowser);
  layout->addWidget(btnCopyAddress);
  layout->addWidget(btnNetwork);
  layout->addStretch(1);

  connect(lbAddress, &QLabel::linkActivated, this, [this] { OpenInBrowser(); });
  connect(btnOpenBrowser, &QToolButton::clicked, this, &AddressBar::OpenInBrowser);
  connect(btnCopyAddress, &QToolButton::clicked, this, &AddressBar::CopyAddress);
  connect(btnNetwork, &QToolButton::clicked, this, &AddressBar::ShowNetworkPopup);
  hide();
}

AddressBar::~AddressBar() {
  delete popup_;
}

void AddressBar::ShowAddresses(const ServerAddresses& addresses) {
  local_ = QString::fromStdString(addresses.Local);
  network_.clear();
  for (const std::string& address : addresses.Network)
    network_.append(QString::fromStdString(address));
  install_.clear();
  for (const std::string& address : addresses.Install)
    install_.append(QString::fromStdString(address));
  // The address is ours (scheme, host, port), yet escaped all the same.
  const QString escaped = local_.toHtmlEscaped();
  lbAddress->setText(QStringLiteral("<a href=\"%1\">%1</a>").arg(escaped));
  btnNetwork->setVisible(!network_.isEmpty());
  if (popup_ != nullptr && (local_.isEmpty() || network_.isEmpty())) popup_->close();
  setVisible(!local_.isEmpty());
}

void AddressBar::OpenInBrowser() {
  if (!local_.isEmpty()) opener_(QUrl(local_));
}

void AddressBar::CopyAddress() {
  if (!local_.isEmpty()) QApplication::clipboard()->setText(local_);
}

void AddressBar::ShowNetworkPopup() {
  if (network_.isEmpty()) return;
  if (popup_ != nullptr) popup_->close();
  auto* popup = new AddressPopup(network_, install_, this);
  popup_ = popup;
  connect(popup, &QObject::destroyed, this, [this, popup] {
    if (popup_ == popup) popup_ = nullptr;
  });
  popup->adjustSize();
  // Above the button, kept inside the window (and so inside the screen)
  // where it fits.
  const QPoint corner = btnNetwork->mapToGlobal(QPoint(0, 0));
  const QRect window = this->window()->frameGeometry();
  const int x = std::max(window.left(), std::min(corner.x(), window.right() - popup->width()));
  popup->move(x, corner.y() - popup->height());
  popup->show();
}

}  // namespace cw
