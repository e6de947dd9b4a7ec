#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QToolButton>
#include <vector>

#include "common/TempFolder.h"
#include "console/ServerAddresses.h"
#include "window/AddressBar.h"
#include "window/QrCode.h"
#include "window/WebServerMain.h"
#include "window/WindowTestSupport.h"

namespace cw {

class AddressBarTest : public QObject {
  Q_OBJECT

 private slots:
  // The address shows while active, always on localhost; Open hands it to
  // the desktop, Copy puts it on the clipboard, and a stop hides it.
  void StatusBarShowsTheAddressWhileActive() {
    test::TempFolder tree;
    tree.Write("Web/index.html", "hello");
    TfmWebServerMain window(test::ModelOn(tree));
    window.show();
    AddressBar& bar = window.Address();
    std::vector<QUrl> opened;
    bar.SetUrlOpener([&opened](const QUrl& url) {
      opened.push_back(url);
      return true;
    });
    QVERIFY(!bar.isVisible());
    const QSize before = window.size();

    window.TriggerActivate();
    const int port = test::ListeningPortIn(test::RowsOf(test::Find<QListView>(window, "lbLog")));
    QVERIFY(port != 0);
    const QString address = QStringLiteral("http://localhost:%1/").arg(port);
    QVERIFY(bar.isVisible());
    QCOMPARE(bar.LocalAddress(), address);
    // The window keeps its size when the address shows.
    QCOMPARE(window.size(), before);
    auto& link = test::Find<QLabel>(bar, "lbAddress");
    QVERIFY2(link.text().contains(QStringLiteral("href=\"%1\"").arg(address)),
             qPrintable(link.text()));

    QTest::mouseClick(&test::Find<QToolButton>(bar, "btnOpenBrowser"), Qt::LeftButton);
    QCOMPARE(opened, std::vector<QUrl>{QUrl(address)});
    emit link.linkActivated(address);
    QCOMPARE(opened.size(), std::size_t{2});
    QCOMPARE(opened.back(), QUrl(address));

    QApplication::clipboard()->clear();
    QTest::mouseClick(&test::Find<QToolButton>(bar, "btnCopyAddress"), Qt::LeftButton);
    QCOMPARE(QApplication::clipboard()->text(), address);

    // A loopback binding has no network addresses to offer.
    QVERIFY(!test::Find<QToolButton>(bar, "btnNetwork").isVisible());

    window.TriggerActivate();
    QVERIFY(!bar.isVisible());
  }

  // The popup lists the network addresses with a QR code of the first, which
  // a scanner reads back as that address.
  void NetworkPopupShowsAScannableCode() {
    AddressBar bar;
    const ServerAddresses addresses{
        "http://localhost:8080/", {"http://192.168.1.20:8080/", "http://10.0.0.5:8080/"}, {}};
    bar.ShowAddresses(addresses);
    bar.show();
    auto& network = test::Find<QToolButton>(bar, "btnNetwork");
    QVERIFY(network.isVisible());
    QTest::mouseClick(&network, Qt::LeftButton);
    AddressPopup* popup = bar.Popup();
    QVERIFY(popup != nullptr);
    QVERIFY(popup->isVisible());
    QStringList shown;
    for (const QLabel* label : popup->findChildren<QLabel*>()) shown.append(label->text());
    QVERIFY(shown.contains(QStringLiteral("http://192.168.1.20:8080/")));
    QVERIFY(shown.contains(QStringLiteral("http://10.0.0.5:8080/")));
    const QImage code = popup->QrImage();
    QVERIFY(!code.isNull());

    // A stop closes it.
    bar.ShowAddresses({});
    QTRY_VERIFY(bar.Popup() == nullptr);

    const QString scanner = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
    if (scanner.isEmpty()) QSKIP("zbarimg (zbar-tools) is not installed");
    test::TempFolder folder;
    const QString file = QString::fromStdString(folder.Path("code.png"));
    QVERIFY(code.save(file));
    QProcess scan;
    scan.start(scanner, {QStringLiteral("--raw"), QStringLiteral("-q"), file});
    QVERIFY(scan.waitForFinished(30000));
    QCOMPARE(QString::fromUtf8(scan.readAllStandardOutput()).trimmed(),
             QStringLiteral("http://192.168.1.20:8080/"));
  }

  // A text too long for any QR code gives no image rather than a broken one.
  void QrCodeOfATextTooLong() {
    QVERIFY(QrCodeImage(QString(5000, QLatin1Char('a'))).isNull());
    const QImage image = QrCodeImage(QStringLiteral("http://localhost:8080/"), 4);
    QVERIFY(!image.isNull());
    // Square, with the quiet zone white.
    QCOMPARE(image.width(), image.height());
    QCOMPARE(image.pixelColor(2, 2), QColor(Qt::white));
  }
};

}  // namespace cw

QTEST_MAIN(cw::AddressBarTest)
#include "AddressBarTest.moc"
