#pragma once

// The status bar's address while the server is active: the local address as
// a link, "Open in browser" (the desktop's browser, always on localhost),
// "Copy", and for a server on every address the machine's network
// addresses in a small popup with a QR code of the first, so that a phone
// on the same network opens the page in one scan.

#include <QFrame>
#include <QImage>
#include <QStringList>
#include <QUrl>
#include <functional>

class QLabel;
class QToolButton;

namespace cw {

struct ServerAddresses;

// The popup of the network addresses.
class AddressPopup : public QFrame {
  Q_OBJECT

 public:
  AddressPopup(const QStringList& addresses, QWidget* parent);
  // The QR code shown: of the first address.
  const QImage& QrImage() const noexcept { return qrImage_; }

 private:
  QImage qrImage_;
};

class AddressBar : public QWidget {
  Q_OBJECT

 public:
  // Hands a URL to the desktop; QDesktopServices::openUrl unless replaced.
  using UrlOpener = std::function<bool(const QUrl&)>;

  explicit AddressBar(QWidget* parent = nullptr);

  // Shows the addresses; hides the bar when there is no local address
  // (the server is inactive).
  void ShowAddresses(const ServerAddresses& addresses);
  void SetUrlOpener(UrlOpener opener) { opener_ = std::move(opener); }

  QString LocalAddress() const { return local_; }
  // The actions of the buttons and the link.
  void OpenInBrowser();
  void CopyAddress();
  void ShowNetworkPopup();
  // The open popup, or none.
  AddressPopup* Popup() const { return popup_; }

 private:
  QLabel* lbAddress;
  QToolButton* btnOpenBrowser;
  QToolButton* btnCopyAddress;
  QToolButton* btnNetwork;
  QString local_;
  QStringList network_;
  UrlOpener opener_;
  AddressPopup* popup_ = nullptr;
};

}  // namespace cw
