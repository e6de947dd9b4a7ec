#pragma once

// The status bar's address while the server is active: the local address as
// a link, "Open in browser" (the desktop's browser, always on localhost),
// "Copy", and for a server on every address the machine's network
// addresses in a small popup with a QR code of the first, so that a phone
// on the same network opens the page in one scan. With "Use SSL" and the
// install page, the popup first offers the page where the phone installs
// the local authority, with a code of its own.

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
  // install: the install page of each address, or none.
  AddressPopup(const QStringList& addresses, const QStringList& install, QWidget* parent);
  // The QR code of the first address.
  const QImage& QrImage() const noexcept { return qrImage_; }
  // The QR code of the first install page; null without one.
  const QImage& InstallQrImage() const noexcept { return installImage_; }

 private:
  QImage qrImage_;
  QImage installImage_;
};

class AddressBar : public QWidget {
  Q_OBJECT

 public:
  // Hands a URL to the desktop; QDesktopServices::openUrl unless replaced.
  using UrlOpener = std::function<bool(const QUrl&)>;

  explicit AddressBar(QWidget* parent = nullptr);
  // Deletes an open popup while the bar is whole: the popup's end clears
  // popup_, which QWidget's destructor would reach too late.
  ~AddressBar() override;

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
  QStringList install_;
  UrlOpener opener_;
  AddressPopup* popup_ = nullptr;
};

}  // namespace cw
