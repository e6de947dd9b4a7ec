#include <QDesktopServices>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QUrl>
#include <QUrlQuery>

#include "window/SystemMemory.h"
#include "window/WebServerAbout.h"

namespace cw {

// Takes the links the About box hands to the desktop.
class MailCatcher : public QObject {
  Q_OBJECT

 public:
  QList<QUrl> Opened;

 public slots:
  void Open(const QUrl& url) { Opened.append(url); }
};

class WebServerAboutTest : public QObject {
  Q_OBJECT

 private:
  template <typename Widget>
  static Widget& Find(QWidget& dialog, const char* name) {
    auto* widget = dialog.findChild<Widget*>(QString::fromLatin1(name));
    if (!widget) qFatal("no control %s", name);
    return *widget;
  }

  // MemTotal of /proc/meminfo, read apart from the code under test.
  static quint64 MemTotalKB() {
    QFile meminfo(QStringLiteral("/proc/meminfo"));
    if (!meminfo.open(QIODevice::ReadOnly | QIODevice::Text)) return 0;
    // A /proc file tells no size, so it is read whole rather than by lines.
    const QStringList lines = QString::fromLatin1(meminfo.readAll()).split('\n');
    for (const QString& line : lines)
      if (line.startsWith(QStringLiteral("MemTotal:")))
        return line.simplified().section(' ', 1, 1).toULongLong();
    return 0;
  }

 private slots:
  void ShowsTheProductAndTheComment() {
    TfrmAboutDlg about;
    QCOMPARE(about.windowTitle(), QStringLiteral("About"));
    QCOMPARE(about.size(), QSize(337, 265));
    QCOMPARE(Find<QLabel>(about, "lbProductName1").text(), QStringLiteral("Corvane"));
    QCOMPARE(Find<QLabel>(about, "lbProductName2").text(), QStringLiteral("WebServer"));
    QCOMPARE(Find<QLabel>(about, "lbVersion").text(), QStringLiteral("Version 1.0"));
    QCOMPARE(Find<QLabel>(about, "lbWebLink").text(),
             QStringLiteral("corvane-webserver@example.org"));
    QCOMPARE(Find<QLabel>(about, "lbComments").text(),
             QStringLiteral("CorvaneWebServer is a little HTTP server utility used just for "
                            "testing your local web pages throught a HTTP server.\r\n"));
    // A missing picture or image plugin shows as an empty square.
    QVERIFY(!Find<QLabel>(about, "imgProductIcon").pixmap().isNull());
  }

  // The figure is the machine's whole memory: a 32-bit byte count would
  // show a capped, wrong number on any machine with more than 4 GiB.
  void MemoryLineShowsTheSystemsTotal() {
    const quint64 expected = MemTotalKB();
    QVERIFY(expected > 0);
    QCOMPARE(static_cast<quint64>(TotalPhysicalMemoryKB()), expected);
    TfrmAboutDlg about;
    QCOMPARE(Find<QLabel>(about, "lbMemory1").text(), QStringLiteral("Memory available to Linux:"));
    QCOMPARE(Find<QLabel>(about, "lbMemory2").text(), QString::number(expected) + " KB");
    // Right-aligned against the separator's end, clear of its caption.
    const QLabel& figure = Find<QLabel>(about, "lbMemory2");
    QCOMPARE(figure.geometry().right() + 1, 325);
    QVERIFY(figure.geometry().left() > Find<QLabel>(about, "lbMemory1").geometry().right());
  }

  void EnterAndEscapeClose_data() {
    QTest::addColumn<int>("key");
    QTest::newRow("Enter") << int(Qt::Key_Return);
    QTest::newRow("Escape") << int(Qt::Key_Escape);
  }
  void EnterAndEscapeClose() {
    QFETCH(int, key);
    TfrmAboutDlg about;
    about.show();
    QVERIFY(QTest::qWaitForWindowExposed(&about));
    QVERIFY(Find<QPushButton>(about, "BtnOk").isDefault());
    QTest::keyClick(&about, static_cast<Qt::Key>(key));
    QVERIFY(!about.isVisible());
    QCOMPARE(about.result(), int(QDialog::Accepted));
  }

  void ContactLabelOpensANewMail() {
    MailCatcher catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("mailto"), &catcher, "Open");
    TfrmAboutDlg about;
    about.show();
    QLabel& link = Find<QLabel>(about, "lbWebLink");
    QTest::mouseClick(&link, Qt::LeftButton, {}, link.rect().center());
    QDesktopServices::unsetUrlHandler(QStringLiteral("mailto"));
    QCOMPARE(catcher.Opened.size(), 1);
    const QUrl mail = catcher.Opened.first();
    QCOMPARE(mail.scheme(), QStringLiteral("mailto"));
    QCOMPARE(mail.path(), QStringLiteral("corvane-webserver@example.org"));
    QCOMPARE(QUrlQuery(mail).queryItemValue(QStringLiteral("subject")),
             QStringLiteral("CorvaneWebServer"));
  }

  // The program's own pointing hand, not the toolkit's.
  void ContactLabelShowsTheProgramsCursor() {
    TfrmAboutDlg about;
    const QCursor cursor = Find<QLabel>(about, "lbWebLink").cursor();
    QCOMPARE(cursor.shape(), Qt::BitmapCursor);
    QVERIFY(!cursor.pixmap().isNull());
  }
};

}  // namespace cw

QTEST_MAIN(cw::WebServerAboutTest)
#include "WebServerAboutTest.moc"
