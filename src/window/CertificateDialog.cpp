#include "window/CertificateDialog.h"

#include <unistd.h>

#include <QApplication>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>
#include <ctime>
#include <exception>

#include "console/CertificateCommands.h"
#include "console/CertificateStore.h"
#include "console/CertificateTrust.h"
#include "console/ConsoleModel.h"
#include "window/PhoneTrustPanel.h"
#include "window/WindowResources.h"

namespace cw {

namespace {

QString FromStd(const std::string& text) {
  return QString::fromStdString(text);
}

QLabel* MakeValue(QWidget* parent, const char* name) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setWordWrap(true);
  return label;
}

QPushButton* MakeButton(QWidget* parent, const char* name, const QString& caption,
                        const QString& tip) {
  auto* button = new QPushButton(caption, parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setToolTip(tip);
  button->setAutoDefault(false);
  return button;
}

// Long fingerprints and names read better a little shorter.
QString ShortFingerprint(const std::string& fingerprint) {
  return FromStd(fingerprint.size() > 23 ? fingerprint.substr(0, 23) + "..." : fingerprint);
}

// Busy cursor while certutil runs or a key is made.
class BusyCursor {
 public:
  BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~BusyCursor() { QApplication::restoreOverrideCursor(); }
  BusyCursor(const BusyCursor&) = delete;
  BusyCursor& operator=(const BusyCursor&) = delete;
};

}  // namespace

TfrmCertificateDlg::TfrmCertificateDlg(ConsoleModel& model, std::string home, QWidget* parent)
    : QDialog(parent), model_(model), home_(std::move(home)) {
  setObjectName(QStringLiteral("frmCertificateDlg"));
  setWindowTitle(QStringLiteral("Certificate"));
  setWindowIcon(ProductIcon());

  auto* certificate = new QGroupBox(QStringLiteral("Server certificate"), this);
  auto* fields = new QFormLayout(certificate);
  lblFolder = MakeValue(certificate, "lblFolder");
  lblNames = MakeValue(certificate, "lblNames");
  lblValidUntil = MakeValue(certificate, "lblValidUntil");
  lblAuthority = MakeValue(certificate, "lblAuthority");
  fields->addRow(QStringLiteral("Folder:"), lblFolder);
  fields->addRow(QStringLiteral("Names:"), lblNames);
  fields->addRow(QStringLiteral("Valid until:"), lblValidUntil);
  fields->addRow(QStringLiteral("Authority:"), lblAuthority);

  auto* trust = new QGroupBox(QStringLiteral("Authority trusted by"), this);
  trustRows_ = new QFormLayout(trust);

  lblSaid = MakeValue(this, "lblSaid");
  lblSaid->hide();

  btnMake = MakeButton(this, "btnMake", QStringLiteral("&Make new"),
                       QStringLiteral("A new certificate for this machine's names and addresses, "
                                      "from the kept local authority"));
  btnTrust = MakeButton(this, "btnTrust", QStringLiteral("&Trust"),
                        QStringLiteral("Add the authority to Chromium's and Firefox's stores"));
  btnUntrust = MakeButton(this, "btnUntrust", QStringLiteral("&Remove trust"),
                          QStringLiteral("Take the authority out of those stores again"));
  btnOpenFolder = MakeButton(this, "btnOpenFolder", QStringLiteral("&Open folder"),
                             QStringLiteral("Show the certificate folder"));
  btnPhone = MakeButton(this, "btnPhone", QStringLiteral("Trust on a &phone..."),
                        QStringLiteral("QR codes of the install page and the https:// address "
                                       "for a phone on the same network"));
  auto* close = new QDialogButtonBox(QDialogButtonBox::Close, this);
  connect(close, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(btnMake, &QPushButton::clicked, this, &TfrmCertificateDlg::btnMakeClick);
  connect(btnTrust, &QPushButton::clicked, this, &TfrmCertificateDlg::btnTrustClick);
  connect(btnUntrust, &QPushButton::clicked, this, &TfrmCertificateDlg::btnUntrustClick);
  connect(btnOpenFolder, &QPushButton::clicked, this, &TfrmCertificateDlg::btnOpenFolderClick);
  connect(btnPhone, &QPushButton::clicked, this, &TfrmCertificateDlg::btnPhoneClick);

  auto* buttons = new QHBoxLayout;
  for (QPushButton* button : {btnMake, btnTrust, btnUntrust, btnOpenFolder, btnPhone})
    buttons->addWidget(button);
  buttons->addStretch(1);
  buttons->addWidget(close);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(certificate);
  layout->addWidget(trust);
  layout->addWidget(lblSaid);
  layout->addLayout(buttons);
  setMinimumWidth(560);
  ShowState();
}

void TfrmCertificateDlg::ShowState() {
  const std::string folder = model_.CertFolder();
  const CertificateStatus status = model_.Certificates().Status(folder);
  lblFolder->setText(FromStd(folder));
  if (status.Present) {
    lblNames->setText(FromStd(status.Names));
    const long days = static_cast<long>((status.NotAfter - std::time(nullptr)) / 86400);
    lblValidUntil->setText(
        FromStd(DateText(status.NotAfter)) +
        (days >= 0 ? QStringLiteral(" (in %1 days)").arg(days) : QStringLiteral(" (expired)")));
    lblAuthority->setText(
        (status.FromKeptAuthority ? QStringLiteral("The local authority kept for you")
                                  : QStringLiteral("Another authority (not the kept one)")) +
        QStringLiteral(", SHA-256 ") + ShortFingerprint(status.AuthorityFingerprint));
    lblAuthority->setToolTip(QStringLiteral("SHA-256 ") + FromStd(status.AuthorityFingerprint));
  } else {
    lblNames->setText(QStringLiteral("No certificate: ") + FromStd(status.Problem));
    lblValidUntil->setText(QStringLiteral("-"));
    lblAuthority->setText(QStringLiteral("-"));
  }

  while (trustRows_->rowCount() > 0) trustRows_->removeRow(0);
  const std::string authority = model_.AuthorityFile();
  const bool haveAuthority = ::access(authority.c_str(), R_OK) == 0;
  const CertificateTrust trust(home_);
  if (!haveAuthority) {
    trustRows_->addRow(new QLabel(QStringLiteral("No authority yet: Make new makes one.")));
  } else {
    for (const TrustState& state : trust.Status(authority)) {
      auto* value = new QLabel;
      value->setObjectName(QStringLiteral("lblTrust"));
      value->setWordWrap(true);
      value->setToolTip(FromStd(state.Store.Location));
      if (!state.Note.empty())
        value->setText(FromStd(state.Note));
      else if (state.Trusted)
        value->setText(QStringLiteral("trusted"));
      else if (state.Store.Kind == TrustStoreKind::System)
        // The command is long; Trust shows it below, where it can be copied.
        value->setText(QStringLiteral("not trusted (changing it needs root)"));
      else
        value->setText(QStringLiteral("not trusted"));
      value->setTextInteractionFlags(Qt::TextSelectableByMouse);
      trustRows_->addRow(FromStd(state.Store.Name) + QStringLiteral(":"), value);
    }
  }
  btnTrust->setEnabled(haveAuthority && trust.HaveCertutil());
  btnUntrust->setEnabled(haveAuthority && trust.HaveCertutil());
}

void TfrmCertificateDlg::Said(const QString& text) {
  lblSaid->setText(text);
  lblSaid->setVisible(!text.isEmpty());
}

void TfrmCertificateDlg::btnMakeClick() {
  try {
    const BusyCursor busy;
    const std::string folder = model_.MakeCertificate();
    Said(QStringLiteral("Made a new certificate in ") + FromStd(folder) +
         QStringLiteral(". A server that is running uses it from its next start."));
  } catch (const std::exception& error) {
    Said(QStringLiteral("Could not make a certificate: ") + FromStd(error.what()));
  }
  ShowState();
}

void TfrmCertificateDlg::btnTrustClick() {
  QStringList lines;
  {
    const BusyCursor busy;
    for (const auto& line : CertificateTrust(home_).Trust(model_.AuthorityFile(), false))
      lines.append(FromStd(line));
  }
  lines.append(QStringLiteral("A browser that is running reads the change when it starts again."));
  Said(lines.join(QLatin1Char('\n')));
  ShowState();
}

void TfrmCertificateDlg::btnUntrustClick() {
  QStringList lines;
  {
    const BusyCursor busy;
    for (const auto& line : CertificateTrust(home_).Untrust(model_.AuthorityFile(), false))
      lines.append(FromStd(line));
  }
  Said(lines.join(QLatin1Char('\n')));
  ShowState();
}

void TfrmCertificateDlg::btnOpenFolderClick() {
  QDesktopServices::openUrl(QUrl::fromLocalFile(FromStd(model_.CertFolder())));
}

void TfrmCertificateDlg::btnPhoneClick() {
  if (phoneDialog_ != nullptr) phoneDialog_->close();
  auto* dialog = new TfrmPhoneTrustDlg(model_.Addresses(), this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  phoneDialog_ = dialog;
  connect(dialog, &QObject::destroyed, this, [this, dialog] {
    if (phoneDialog_ == dialog) phoneDialog_ = nullptr;
  });
  dialog->open();
}

}  // namespace cw
