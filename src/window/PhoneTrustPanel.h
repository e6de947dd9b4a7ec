#pragma once

// What a phone on the same network needs to open the server over HTTPS:
// the install page's address with a QR code (plain HTTP on the TLS port,
// where the phone downloads the local authority), then the https://
// address with a QR code of its own, and, where there is room, the steps on
// Android and iOS. The network popup and the Certificate dialog's "Trust on
// a phone..." show the same panel.

#include <QDialog>
#include <QImage>
#include <QString>
#include <QWidget>

namespace cw {

struct ServerAddresses;

class PhoneTrustPanel : public QWidget {
  Q_OBJECT

 public:
  PhoneTrustPanel(const QString& installAddress, const QString& httpsAddress, bool withSteps,
                  QWidget* parent);
  const QImage& InstallQrImage() const noexcept { return installImage_; }
  const QImage& OpenQrImage() const noexcept { return openImage_; }

 private:
  QImage installImage_;
  QImage openImage_;
};

// "Trust on a phone...": the panel for the running server's first network
// address, or why there is none.
class TfrmPhoneTrustDlg : public QDialog {
  Q_OBJECT

 public:
  // addresses: the running server's (ConsoleModel::Addresses).
  TfrmPhoneTrustDlg(const ServerAddresses& addresses, QWidget* parent = nullptr);
  // The panel, or none when the server offers no install page.
  PhoneTrustPanel* Panel() const noexcept { return panel_; }

 private:
  PhoneTrustPanel* panel_ = nullptr;
};

}  // namespace cw
