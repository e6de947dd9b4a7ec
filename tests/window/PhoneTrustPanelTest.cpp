#include <QLabel>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QToolButton>

#include "common/TempFolder.h"
#include "console/ServerAddresses.h"
#include "window/AddressBar.h"
#include "window/PhoneTrustPanel.h"

namespace cw {

namespace {

const ServerAddresses WithInstallPage{
    "https://localhost:8443/",
    {"https://192.168.1.20:8443/", "https://10.0.0.5:8443/"},
    {"http://192.168.1.20:8443/.corvane/trust", "http://10.0.0.5:8443/.corvane/trust"}};

// What a scanner reads in the image; empty when it reads nothing.
QString Scanned(const QImage& image) {
  const QString scanner = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
  if (scanner.isEmpty()) return QStringLiteral("(zbarimg, package zbar-tools, is not installed)");
  test::TempFolder folder;
  const QString file = QString::fromStdString(folder.Path("code.png"));
  if (!image.save(file)) return {};
  QProcess scan;
  scan.start(scanner, {QStringLiteral("--raw"), QStringLiteral("-q"), file});
  if (!scan.waitForFinished(30000)) return {};
  return QString::fromUtf8(scan.readAllStandardOutput()).trimmed();
}

// The label's picture: what the operator sees, not only what the widget
// keeps.
QImage Shown(const QWidget& parent, const char* name) {
  const auto* label = parent.findChild<QLabel*>(QString::fromLatin1(name));
  return label == nullptr ? QImage() : label->pixmap().toImage();
}

}  // namespace

class PhoneTrustPanelTest : public QObject {
  Q_OBJECT

 private slots:
  // With the install page the network popup shows two codes: the page of
  // the first address, then its https:// address; each scans back as that
  // address.
  void ThePopupShowsTheInstallPageAndTheHttpsAddress() {
    AddressBar bar;
    bar.ShowAddresses(WithInstallPage);
    bar.show();
    QTest::mouseClick(bar.findChild<QToolButton*>(QStringLiteral("btnNetwork")), Qt::LeftButton);
    AddressPopup* popup = bar.Popup();
    QVERIFY(popup != nullptr);
    QCOMPARE(Scanned(Shown(*popup, "lbInstallCode")),
             QStringLiteral("http://192.168.1.20:8443/.corvane/trust"));
    QCOMPARE(Scanned(Shown(*popup, "lbOpenCode")), QStringLiteral("https://192.168.1.20:8443/"));
    QCOMPARE(Scanned(popup->InstallQrImage()),
             QStringLiteral("http://192.168.1.20:8443/.corvane/trust"));
    QCOMPARE(Scanned(popup->QrImage()), QStringLiteral("https://192.168.1.20:8443/"));
  }

  // Without it (plain HTTP, or a certificate of the operator's own) the
  // popup has its one code, as before.
  void WithoutTheInstallPageThePopupHasOneCode() {
    AddressBar bar;
    ServerAddresses plain = WithInstallPage;
    plain.Install.clear();
    bar.ShowAddresses(plain);
    bar.show();
    QTest::mouseClick(bar.findChild<QToolButton*>(QStringLiteral("btnNetwork")), Qt::LeftButton);
    QVERIFY(bar.Popup() != nullptr);
    QVERIFY(bar.Popup()->findChild<QLabel*>(QStringLiteral("lbInstallCode")) == nullptr);
    QVERIFY(bar.Popup()->InstallQrImage().isNull());
    QCOMPARE(Scanned(Shown(*bar.Popup(), "lbQrCode")),
             QStringLiteral("https://192.168.1.20:8443/"));
  }

  // "Trust on a phone...": the same two codes and the steps on each phone;
  // without an install page, why there is none.
  void TheDialogShowsTheCodesAndTheSteps() {
    TfrmPhoneTrustDlg dialog(WithInstallPage);
    QVERIFY(dialog.Panel() != nullptr);
    QCOMPARE(Scanned(Shown(dialog, "lbInstallCode")),
             QStringLiteral("http://192.168.1.20:8443/.corvane/trust"));
    QCOMPARE(Scanned(Shown(dialog, "lbOpenCode")), QStringLiteral("https://192.168.1.20:8443/"));
    const auto* android = dialog.findChild<QLabel*>(QStringLiteral("lbAndroidSteps"));
    const auto* ios = dialog.findChild<QLabel*>(QStringLiteral("lbIosSteps"));
    QVERIFY(android != nullptr && ios != nullptr);
    QVERIFY(android->text().contains(QStringLiteral("CA certificate")));
    QVERIFY(ios->text().contains(QStringLiteral("Certificate Trust Settings")));

    for (const ServerAddresses& none :
         {ServerAddresses{}, ServerAddresses{"https://localhost:8443/", {}, {}}}) {
      TfrmPhoneTrustDlg empty(none);
      QVERIFY(empty.Panel() == nullptr);
      QVERIFY(empty.findChild<QLabel*>(QStringLiteral("lbInstallCode")) == nullptr);
      QVERIFY(empty.findChild<QLabel*>(QStringLiteral("lbNoInstallPage")) != nullptr);
    }
  }
};

}  // namespace cw

QTEST_MAIN(cw::PhoneTrustPanelTest)
#include "PhoneTrustPanelTest.moc"
