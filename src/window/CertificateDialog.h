#pragma once

// The "Certificate..." dialog beside "Use SSL": what the server's
// certificate is (folder, names, end date, authority) and which browser
// stores trust its authority, with the four things an operator does about
// it: make a new one, trust it, remove the trust, open the folder, and
// trust it on a phone (PhoneTrustPanel). The work
// is the console's (ConsoleModel, CertificateTrust); the dialog shows the
// outcome and what each step said.

#include <QDialog>
#include <string>

class QFormLayout;
class QLabel;
class QPushButton;

namespace cw {

class ConsoleModel;

class TfrmCertificateDlg : public QDialog {
  Q_OBJECT

 public:
  // home: whose browser stores are shown and changed.
  TfrmCertificateDlg(ConsoleModel& model, std::string home, QWidget* parent = nullptr);

  void btnMakeClick();
  void btnTrustClick();
  void btnUntrustClick();
  void btnOpenFolderClick();
  // Opens "Trust on a phone" beside the dialog.
  void btnPhoneClick();
  // The open "Trust on a phone" dialog, or none.
  QDialog* PhoneDialog() const { return phoneDialog_; }
  // Reads the files and the stores again.
  void ShowState();

 private:
  void Said(const QString& text);

  ConsoleModel& model_;
  std::string home_;
  QLabel* lblFolder;
  QLabel* lblNames;
  QLabel* lblValidUntil;
  QLabel* lblAuthority;
  QFormLayout* trustRows_;
  QLabel* lblSaid;
  QPushButton* btnMake;
  QPushButton* btnTrust;
  QPushButton* btnUntrust;
  QPushButton* btnOpenFolder;
  QPushButton* btnPhone;
  QDialog* phoneDialog_ = nullptr;
};

}  // namespace cw
