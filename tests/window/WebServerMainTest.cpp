/*
 * Tests the main window through its controls. Each test builds a Fixture: a temporary web root
 * holding index.html, and a shown but inactive window over a console model on it. Tests that need
 * a server call Start, which clicks the Activate box and reads the port from the log's listening
 * line. The tests then check the title, which controls are enabled, the two-way tie between fields
 * and ConsoleSettings, session and live-reload behaviour, the close query, and logging from many
 * threads. Dialog tests register an answer with AnswerNextModal before clicking the button,
 * because the dialog's modal loop blocks the click until it closes.
 */
#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <functional>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "common/LoopbackClient.h"
#include "common/TempFolder.h"
#include "window/CredentialsDialog.h"
#include "window/FolderBrowseDialog.h"
#include "window/OptionsDialog.h"
#include "window/WebServerAbout.h"
#include "window/WebServerMain.h"
#include "window/WindowTestSupport.h"

namespace cw {

class WebServerMainTest : public QObject {
  Q_OBJECT

 private:
  // A window over a console on a fresh web root holding index.html.
  struct Fixture {
    test::TempFolder tree;
    TfmWebServerMain window;

    // The comma expression writes index.html before ModelOn builds the model. The tree member
    // comes before window, so it is constructed first.
    Fixture() : window((tree.Write("Web/index.html", "hello"), test::ModelOn(tree))) {
      // The window is only shown, not activated, so every test begins inactive.
      window.show();
    }
    template <typename Widget>
    Widget& Find(const char* name) {
      auto* widget = window.findChild<Widget*>(QString::fromLatin1(name));
      // A missing control aborts the whole run, since a reference cannot be null.
      if (!widget) qFatal("no control %s", name);
      return *widget;
    }
    QStringList Log() { return test::RowsOf(Find<QListView>("lbLog")); }
    void ClickActivate() {
      QCheckBox& box = Find<QCheckBox>("cbActive");
      // The click goes to the box's centre so that it lands inside the widget.
      QTest::mouseClick(&box, Qt::LeftButton, {}, box.rect().center());
    }
    // Starts through the check box; the port from the listening line.
    int Start() {
      ClickActivate();
      // The port comes from the log's listening line; callers check that it is positive.
      return test::ListeningPortIn(Log());
    }
  };

 private slots:
  void StartsInactiveWithTheSettingsShown() {
    Fixture f;
    QCOMPARE(f.window.windowTitle(), QStringLiteral("CorvaneWebServer - Inactive"));
    QCOMPARE(f.window.objectName(), QStringLiteral("fmWebServerMain"));
    // The port field starts at "0".
    QCOMPARE(f.Find<QLineEdit>("edPort").text(), QStringLiteral("0"));
    QCOMPARE(f.Find<QLineEdit>("edRoot").text(), QString::fromStdString(f.tree.Path("Web")));
    QVERIFY(f.Find<QCheckBox>("cbEnableLog").isChecked());
    QVERIFY(!f.Find<QCheckBox>("cbActive").isChecked());
    QCOMPARE(f.Find<QCheckBox>("cbActive").text(), QStringLiteral("Activate"));
    QVERIFY(f.window.width() >= 417 && f.window.height() >= 322);
    QVERIFY(!f.window.windowIcon().isNull());
  }

  void PortFieldKeepsDigitsOnly_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("expected");
    // Traced: "8a0" typed, pasted or set by code becomes "80"; an emptied field becomes "80" once
    // focus leaves; "80x80" then leaving gives "8080"; "x" typed over a selected "8080" leaves it
    // whole; Return in an empty field keeps it empty while focus stays.
    QTest::newRow("typing 8, a, 0") << "type"
                                    << "80";
    QTest::newRow("pasting 8a0") << "paste"
                                 << "80";
    QTest::newRow("set by code to 8a0") << "code"
                                        << "80";
    QTest::newRow("left empty") << "leave"
                                << "80";
    QTest::newRow("left with digits") << "type-leave"
                                      << "8080";
    QTest::newRow("letter typed over a selection") << "type-over-selection"
                                                   << "8080";
    QTest::newRow("emptied, Return, still in the field") << "return"
                                                         << "";
  }
  // Catches a filter that lets a letter through on any road into the field,
  // a typed letter that still deletes the selection it was typed over, and
  // an empty field that stays empty once the operator moves on (but not
  // before).
  void PortFieldKeepsDigitsOnly() {
    QFETCH(QString, how);
    QFETCH(QString, expected);
    Fixture f;
    // Focus and key events only reach the field when the window is active, and the leave cases
    // depend on losing focus.
    QApplication::setActiveWindow(&f.window);
    QVERIFY(QTest::qWaitForWindowActive(&f.window));
    QLineEdit& edPort = f.Find<QLineEdit>("edPort");
    edPort.setFocus();
    // Every case starts from an empty field.
    edPort.clear();
    if (how == "type") {
      QTest::keyClicks(&edPort, "8a0");
    } else if (how == "paste") {
      QApplication::clipboard()->setText(QStringLiteral("8a0"));
      edPort.paste();
    } else if (how == "code") {
      edPort.setText(QStringLiteral("8a0"));
    } else if (how == "type-over-selection") {
      edPort.setText(QStringLiteral("8080"));
      edPort.selectAll();
      QTest::keyClicks(&edPort, "x");
    } else if (how == "return") {
      QTest::keyClick(&edPort, Qt::Key_Return);
    } else if (how == "type-leave") {
      QTest::keyClicks(&edPort, "80x80");
      f.Find<QLineEdit>("edRoot").setFocus();
    } else {
      // This is the "leave" case: the field is still empty before focus moves.
      QCOMPARE(edPort.text(), QString());
      f.Find<QLineEdit>("edRoot").setFocus();
      // The focus change can be delivered later, so it is retried.
      QTRY_VERIFY(!edPort.hasFocus());
    }
    QCOMPARE(edPort.text(), expected);
    // The field is written into PortText, so the setting must match the field exactly.
    QCOMPARE(
        QString::fromStdString(f.window.Model().Settings().Read(&ConsoleSettingsData::PortText)),
        expected);
  }

  // Backspace is a typed character too, and must not be filtered away.
  void PortFieldTakesBackspace() {
    Fixture f;
    QLineEdit& edPort = f.Find<QLineEdit>("edPort");
    edPort.setText(QStringLiteral("8080"));
    edPort.setFocus();
    // The cursor is moved to the end, so Backspace removes the last digit: "8080" becomes "808".
    edPort.end(false);
    QTest::keyClick(&edPort, Qt::Key_Backspace);
    QCOMPARE(edPort.text(), QStringLiteral("808"));
  }

  // The whole road of the operator's click: the title, the action and its
  // box, which controls may be edited, and the log lines of a request.
  void ActivateStartsAndStopsARealServer() {
    Fixture f;
    const int port = f.Start();
    QVERIFY2(port > 0, qPrintable(f.Log().join('\n')));
    QCOMPARE(f.window.windowTitle(), QStringLiteral("CorvaneWebServer - Active"));
    QVERIFY(f.Find<QCheckBox>("cbActive").isChecked());
    QVERIFY(f.window.findChild<QAction*>("acActivate")->isChecked());
    // While serving, the settings that a running server depends on are disabled.
    for (const char* name :
         {"edPort", "edRoot", "cbAuthentication", "cbEnableLog", "cbManageSessions", "btnOptions"})
      QVERIFY2(!f.Find<QWidget>(name).isEnabled(), name);
    // These stay usable while serving; cbActive must stay enabled because clicking it again stops
    // the server.
    for (const char* name : {"cbSSL", "btnBrowseFolder", "btnAbout", "cbActive"})
      QVERIFY2(f.Find<QWidget>(name).isEnabled(), name);

    const test::Exchanged answer =
        test::ExchangeOnce(port, test::MakeRequest("GET", "/index.html"));
    QCOMPARE(QString::fromStdString(answer.Body()), QStringLiteral("hello"));
    // The logout line is written by a server thread and can come after the reply, so it is
    // retried.
    QTRY_VERIFY(f.Log().contains(QStringLiteral("User logged out")));
    const QStringList log = f.Log();
    // Gives the first row that starts with the prefix, or -1, so a missing line fails the ordering
    // checks below.
    const auto at = [&](const QString& prefix) {
      for (int row = 0; row < log.size(); ++row)
        if (log[row].startsWith(prefix)) return row;
      return -1;
    };
    // The value must be above 0: the line exists and is not the first one.
    QVERIFY(at("User logged in") > 0);
    QVERIFY(at("Command GET /index.html") > at("User logged in"));
    QVERIFY(at("Serving file ") > at("Command GET /index.html"));
    QVERIFY(at("User logged out") > at("Serving file "));
    // The newest line is the selected one.
    QCOMPARE(f.Find<QListView>("lbLog").currentIndex().row(), log.size() - 1);

    // A second click on the box stops the server.
    f.ClickActivate();
    QCOMPARE(f.window.windowTitle(), QStringLiteral("CorvaneWebServer - Inactive"));
    QVERIFY(!f.Find<QCheckBox>("cbActive").isChecked());
    QVERIFY(!f.window.Model().HTTPServer().Active());
    QCOMPARE(f.Log().last(), QStringLiteral("Stop listening."));
    for (const char* name :
         {"edPort", "edRoot", "cbAuthentication", "cbEnableLog", "cbManageSessions", "btnOptions"})
      QVERIFY2(f.Find<QWidget>(name).isEnabled(), name);
  }

  // A start the console refuses leaves the box unticked.
  void RefusedStartLeavesTheBoxUnticked() {
    Fixture f;
    // A root that does not exist makes the console refuse to start.
    f.Find<QLineEdit>("edRoot").setText(QString::fromStdString(f.tree.Path("Missing")));
    f.ClickActivate();
    QVERIFY(!f.Find<QCheckBox>("cbActive").isChecked());
    QCOMPARE(f.window.windowTitle(), QStringLiteral("CorvaneWebServer - Inactive"));
    QVERIFY(f.Find<QLineEdit>("edPort").isEnabled());
  }

  void UseSslPutsTheSchemesPort() {
    Fixture f;
    QCheckBox& cbSSL = f.Find<QCheckBox>("cbSSL");
    QLineEdit& edPort = f.Find<QLineEdit>("edPort");
    // The click at x 4 lands at the left edge, where the indicator is.
    QTest::mouseClick(&cbSSL, Qt::LeftButton, {}, QPoint(4, cbSSL.height() / 2));
    // Turning SSL on puts 443 into the port field; turning it off puts 80 back, even after the
    // operator typed 8443.
    QCOMPARE(edPort.text(), QStringLiteral("443"));
    QVERIFY(f.window.Model().Settings().Read(&ConsoleSettingsData::UseSsl));
    edPort.setText(QStringLiteral("8443"));
    QTest::mouseClick(&cbSSL, Qt::LeftButton, {}, QPoint(4, cbSSL.height() / 2));
    QCOMPARE(edPort.text(), QStringLiteral("80"));
    QCOMPARE(f.window.Model().Settings().Read(&ConsoleSettingsData::PortText), "80");
    QVERIFY(!f.window.Model().Settings().Read(&ConsoleSettingsData::UseSsl));
  }

  // Catches a double-click that acts on no selection (or crashes on it).
  void DoubleClickOnAnEmptySessionListDoesNothing() {
    Fixture f;
    QVERIFY(f.Start() > 0);
    const QStringList before = f.Log();
    QListView& list = f.Find<QListView>("lbSessionList");
    // The list is empty, so nothing is selected; the log must stay the same and the server must
    // stay active.
    QTest::mouseDClick(list.viewport(), Qt::LeftButton, {}, list.viewport()->rect().center());
    QCOMPARE(f.Log(), before);
    QVERIFY(f.window.Model().Activated());
  }

  void DoubleClickEndsTheSelectedSession() {
    Fixture f;
    // Session management is turned on before the start, because the box is disabled while serving.
    QTest::mouseClick(&f.Find<QCheckBox>("cbManageSessions"), Qt::LeftButton, {},
                      QPoint(4, f.Find<QCheckBox>("cbManageSessions").height() / 2));
    const int port = f.Start();
    QVERIFY(port > 0);
    const std::string cookie =
        test::ExchangeOnce(port, test::MakeRequest("GET", "/index.html")).Header("Set-Cookie");
    QVERIFY(!cookie.empty());
    QListView& list = f.Find<QListView>("lbSessionList");
    QTRY_COMPARE(list.model()->rowCount(), 1);
    const QString id = list.model()->index(0, 0).data().toString();
    QVERIFY(QString::fromStdString(cookie).contains(id));

    list.setCurrentIndex(list.model()->index(0, 0));
    // The double-click lands on the selected item's own rectangle.
    QTest::mouseDClick(list.viewport(), Qt::LeftButton, {},
                       list.visualRect(list.currentIndex()).center());
    // The session is ended, so it leaves the list; the log names its id.
    QTRY_COMPARE(list.model()->rowCount(), 0);
    const QStringList log = f.Log();
    QVERIFY(std::any_of(log.begin(), log.end(), [&](const QString& row) {
      return row.startsWith("Ending session " + id);
    }));
    QVERIFY(f.window.Model().Activated());
  }

  // The box is the setting, fixed while serving; the status bar counts the
  // pages listening, updated from the server's threads through the queued
  // wake-up, and is empty again once the stop has ended their streams.
  void LiveReloadBoxAndConnectedPages() {
    Fixture f;
    QCheckBox& box = f.Find<QCheckBox>("cbLiveReload");
    QCOMPARE(box.text(), QStringLiteral("Reload pages on change"));
    QVERIFY(!box.isChecked());
    // Live reload is ticked before the start, because the box is disabled while serving.
    QTest::mouseClick(&box, Qt::LeftButton, {}, QPoint(4, box.height() / 2));
    QVERIFY(f.window.Model().Settings().Read(&ConsoleSettingsData::LiveReload));
    const int port = f.Start();
    QVERIFY(port > 0);
    QVERIFY(!box.isEnabled());
    QLabel& pages = f.Find<QLabel>("lbLivePages");
    QCOMPARE(pages.text(), QString());
    std::vector<std::unique_ptr<test::LoopbackClient>> streams;
    for (int i = 0; i < 2; ++i) {
      // Both clients are kept in the vector so their streams stay open while the label is checked.
      streams.push_back(std::make_unique<test::LoopbackClient>(port));
      streams.back()->Send("GET /.corvane/live HTTP/1.1\r\nHost: localhost\r\n\r\n");
    }
    QTRY_COMPARE(pages.text(), QStringLiteral("2 pages connected"));
    // Stopping ends the streams, and the label goes back to empty.
    f.ClickActivate();
    QTRY_COMPARE(pages.text(), QString());
    QVERIFY(box.isEnabled());
  }

  // Closing the window while active must not leave the server running.
  void CloseQueryStopsAnActiveServer() {
    Fixture f;
    QVERIFY(f.Start() > 0);
    // close() returns true once the close query accepts; the query stops the server before the
    // window hides.
    QVERIFY(f.window.close());
    QVERIFY(!f.window.isVisible());
    QVERIFY(!f.window.Model().Activated());
    QVERIFY(!f.window.Model().HTTPServer().Active());
    QCOMPARE(f.Log().last(), QStringLiteral("Stop listening."));
  }

  // 20,000 lines from 4 threads, drained only through the queued wake-up:
  // every line arrives, each thread's lines in their order, and the view
  // ends on the newest line.
  void LogViewKeepsUpWithManyThreads() {
    Fixture f;
    constexpr int Threads = 4;
    constexpr int LinesEach = 5000;
    ConsoleModel& model = f.window.Model();
    model.Log().SetLogEnabled(true);
    // The latch holds all threads until every one of them is created, so their lines interleave.
    std::latch go(1);
    {
      // The jthreads join when this block ends, only after the view has counted every line.
      std::vector<std::jthread> posters;
      for (int t = 0; t < Threads; ++t)
        posters.emplace_back([&model, &go, t] {
          go.wait();
          for (int i = 0; i < LinesEach; ++i)
            model.LogLine("thread " + std::to_string(t) + " line " + std::to_string(i));
        });
      go.count_down();
      QListView& lbLog = f.Find<QListView>("lbLog");
      // The long timeout leaves room for 20,000 rows drained through the queued wake-up.
      QTRY_COMPARE_WITH_TIMEOUT(lbLog.model()->rowCount(), Threads * LinesEach, 60000);
    }
    const QStringList log = f.Log();
    QCOMPARE(log.size(), Threads * LinesEach);
    // Holds the next expected line index for each thread. Each row is "thread t line i", which
    // splits into 4 parts.
    int next[Threads] = {};
    for (const QString& row : log) {
      const QStringList parts = row.split(' ');
      QCOMPARE(parts.size(), 4);
      const int t = parts[1].toInt();
      QCOMPARE(parts[3].toInt(), next[t]);
      ++next[t];
    }
    for (int t = 0; t < Threads; ++t) QCOMPARE(next[t], LinesEach);
    QListView& lbLog = f.Find<QListView>("lbLog");
    QCOMPARE(lbLog.currentIndex().row(), log.size() - 1);
    // The selected last row must be the model's newest line.
    QCOMPARE(log.last(), QString::fromStdString(model.Log().LogLines().back()));
  }

  void AboutButtonShowsTheAboutBoxModally() {
    Fixture f;
    bool seen = false;
    // The answer is registered before the click because the modal dialog blocks the click. Escape
    // closes the dialog.
    test::AnswerNextModal<TfrmAboutDlg>(
        f.window, [](TfrmAboutDlg& about) { QTest::keyClick(&about, Qt::Key_Escape); }, seen);
    QTest::mouseClick(&f.Find<QPushButton>("btnAbout"), Qt::LeftButton);
    QVERIFY(seen);
    // No About dialog is left as a child of the window once it has closed.
    QVERIFY(f.window.findChildren<TfrmAboutDlg*>().isEmpty());
  }

  void BrowseFolderChoosesOrLeavesTheRoot_data() {
    QTest::addColumn<bool>("confirm");
    QTest::newRow("a typed missing folder, confirmed") << true;
    QTest::newRow("cancelled") << false;
  }
  // Catches a cancel that still changes the root, and a new folder chosen
  // without being made.
  void BrowseFolderChoosesOrLeavesTheRoot() {
    QFETCH(bool, confirm);
    Fixture f;
    const QString before = f.Find<QLineEdit>("edRoot").text();
    const QString typed = QString::fromStdString(f.tree.Path("New/Site"));
    bool seen = false;
    test::AnswerNextModal<FolderBrowseDialog>(
        f.window,
        [&](FolderBrowseDialog& dialog) {
          // The create prompt is confirmed automatically, so no second modal is opened.
          dialog.ConfirmCreate = [](const QString&) { return true; };
          // As the operator types it into the name field.
          dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(typed);
          if (confirm)
            dialog.accept();
          else
            dialog.reject();
        },
        seen);
    QTest::mouseClick(&f.Find<QToolButton>("btnBrowseFolder"), Qt::LeftButton);
    QVERIFY(seen);
    // On cancel, both the field and WebRoot keep their earlier value.
    const QString expected = confirm ? typed : before;
    QCOMPARE(f.Find<QLineEdit>("edRoot").text(), expected);
    QCOMPARE(
        QString::fromStdString(f.window.Model().Settings().Read(&ConsoleSettingsData::WebRoot)),
        expected);
    // The typed folder exists on disk only when the choice was confirmed.
    QCOMPARE(QFileInfo(typed).isDir(), confirm);
  }

  void CredentialsGoIntoTheSettings_data() {
    QTest::addColumn<bool>("confirm");
    QTest::newRow("confirmed") << true;
    QTest::newRow("cancelled") << false;
  }
  void CredentialsGoIntoTheSettings() {
    QFETCH(bool, confirm);
    Fixture f;
    ConsoleSettings& settings = f.window.Model().Settings();
    // A preset user name checks that the dialog opens on the current settings.
    settings.Write(&ConsoleSettingsData::AuthUserName, "old");
    bool seen = false;
    test::AnswerNextModal<TfrmCredentialsDlg>(
        f.window,
        [&](TfrmCredentialsDlg& dialog) {
          auto field = [&](const char* name) {
            return dialog.findChild<QLineEdit*>(QString::fromLatin1(name));
          };
          QCOMPARE(field("edUserName")->text(), QStringLiteral("old"));
          QCOMPARE(field("edPassword")->echoMode(), QLineEdit::Password);
          QCOMPARE(field("edKeyPassPhrase")->echoMode(), QLineEdit::Password);
          field("edUserName")->setText(QStringLiteral("ann"));
          field("edPassword")->setText(QStringLiteral("s3cret"));
          field("edKeyPassPhrase")->setText(QStringLiteral("phrase"));
          if (confirm)
            dialog.accept();
          else
            dialog.reject();
        },
        seen);
    QTest::mouseClick(&f.Find<QPushButton>("btnCredentials"), Qt::LeftButton);
    QVERIFY(seen);
    QCOMPARE(settings.Read(&ConsoleSettingsData::AuthUserName), confirm ? "ann" : "old");
    // On cancel, the password and pass phrase stay at their empty defaults.
    QCOMPARE(settings.Read(&ConsoleSettingsData::AuthPassword), confirm ? "s3cret" : "");
    QCOMPARE(settings.Read(&ConsoleSettingsData::KeyPassPhrase), confirm ? "phrase" : "");
  }

  // The Options dialog shows the settings, keeps itself open on a header
  // line it cannot use (saying which and why), and applies what was chosen
  // only when confirmed; the fields of lines drop blank lines and blanks.
  void OptionsGoIntoTheSettings() {
    Fixture f;
    ConsoleSettings& settings = f.window.Model().Settings();
    settings.Write(&ConsoleSettingsData::ListFolders, true);
    settings.Write(&ConsoleSettingsData::ExtraHeaders, std::vector<ExtraHeader>{{"X-Old", "1"}});
    settings.Write(&ConsoleSettingsData::CorsOrigins,
                   std::vector<std::string>{"https://a.test", "https://b.test"});
    bool seen = false;
    test::AnswerNextModal<TfrmOptionsDlg>(
        f.window,
        [&](TfrmOptionsDlg& dialog) {
          auto box = [&](const char* name) {
            return dialog.findChild<QCheckBox*>(QString::fromLatin1(name));
          };
          auto* headers = dialog.findChild<QPlainTextEdit*>(QStringLiteral("edHeaders"));
          auto* refusal = dialog.findChild<QLabel*>(QStringLiteral("lbHeaderError"));
          QVERIFY(box("cbListFolders")->isChecked());
          QVERIFY(!box("cbCrossOrigin")->isChecked());
          // On by default: the tick says the setting, not the flag that
          // turns it off.
          QVERIFY(box("cbHttp2")->isChecked());
          QCOMPARE(headers->toPlainText(), QStringLiteral("X-Old: 1"));
          auto* origins = dialog.findChild<QPlainTextEdit*>(QStringLiteral("edCorsOrigins"));
          auto* hosts = dialog.findChild<QPlainTextEdit*>(QStringLiteral("edAllowedHosts"));
          QCOMPARE(origins->toPlainText(), QStringLiteral("https://a.test\nhttps://b.test"));
          QCOMPARE(hosts->toPlainText(), QString());
          // Blanks around host names are trimmed and the blank line is dropped, as checked at the
          // end.
          hosts->setPlainText(QStringLiteral("  site.test \n\n.dev.test\n"));
          origins->setPlainText(QStringLiteral("*"));
          box("cbSinglePageApp")->setChecked(true);
          box("cbCrossOrigin")->setChecked(true);
          box("cbIsolation")->setChecked(true);
          box("cbListFolders")->setChecked(false);
          box("cbHttp2")->setChecked(false);
          headers->setPlainText(QStringLiteral("X-Frame-Options: DENY\n\nContent-Length: 3"));
          dialog.accept();
          // A refused accept leaves the dialog open with the reason shown.
          QVERIFY(dialog.isVisible());
          QVERIFY2(refusal->text().contains(QStringLiteral("Line 3: Content-Length is written")),
                   qPrintable(refusal->text()));
          headers->setPlainText(QStringLiteral("X-Frame-Options: DENY\nLink: </a.js>"));
          dialog.accept();
        },
        seen);
    QTest::mouseClick(&f.Find<QPushButton>("btnOptions"), Qt::LeftButton);
    QVERIFY(seen);
    const ConsoleSettingsData data = settings.Snapshot();
    QVERIFY(data.SinglePageApp && data.CrossOrigin && data.CrossOriginIsolation);
    QVERIFY(!data.ListFolders);
    QVERIFY(!data.Http2);
    QVERIFY(data.AllowedHosts == std::vector<std::string>({"site.test", ".dev.test"}));
    QVERIFY(data.CorsOrigins == std::vector<std::string>({"*"}));
    QVERIFY(data.ExtraHeaders ==
            std::vector<ExtraHeader>({{"X-Frame-Options", "DENY"}, {"Link", "</a.js>"}}));
  }

  // The proxy's table shows a rule a row, with its own ticks, and a blank
  // row for the next; a rule it cannot use keeps the dialog open naming its
  // row, an emptied row removes its rule, and each row's ticks go to its
  // rule alone, with the time-out beside them.
  void ProxyRulesGoIntoTheSettings() {
    Fixture f;
    ConsoleSettings& settings = f.window.Model().Settings();
    ProxyRule api;
    ProxyRule old;
    // ReadProxyRule returns an empty string on success.
    QCOMPARE(ReadProxyRule("/api=http://127.0.0.1:3000 keep-host", api), std::string());
    QCOMPARE(ReadProxyRule("/old=http://127.0.0.1:4000", old), std::string());
    settings.Write(&ConsoleSettingsData::ProxyRules, std::vector<ProxyRule>{api, old});
    bool seen = false;
    test::AnswerNextModal<TfrmOptionsDlg>(
        f.window,
        [&](TfrmOptionsDlg& dialog) {
          auto* table = dialog.findChild<QTableWidget*>(QStringLiteral("twProxyRules"));
          auto* refusal = dialog.findChild<QLabel*>(QStringLiteral("lbProxyRuleError"));
          auto* timeout = dialog.findChild<QSpinBox*>(QStringLiteral("sbProxyTimeout"));
          QVERIFY(table != nullptr && refusal != nullptr && timeout != nullptr);
          // The two rules plus one blank row for the next rule make 3 rows.
          QCOMPARE(table->rowCount(), 3);
          QCOMPARE(table->item(0, 0)->text(), QStringLiteral("/api"));
          QCOMPARE(table->item(0, 1)->text(), QStringLiteral("http://127.0.0.1:3000"));
          QCOMPARE(table->item(0, 2)->checkState(), Qt::Unchecked);
          // Column 3 holds the keep-host tick: set for /api and clear for /old.
          QCOMPARE(table->item(0, 3)->checkState(), Qt::Checked);
          QCOMPARE(table->item(1, 3)->checkState(), Qt::Unchecked);
          QCOMPARE(timeout->value(), 60);
          // Filling the blank row makes a new blank row, so there are now 4.
          table->setItem(2, 0, new QTableWidgetItem(QStringLiteral(" /ws ")));
          QCOMPARE(table->rowCount(), 4);
          table->setItem(2, 1, new QTableWidgetItem(QStringLiteral("ws://127.0.0.1:5000")));
          // Emptying both cells of row 1 removes the /old rule.
          table->item(1, 0)->setText(QString());
          table->item(1, 1)->setText(QString());
          dialog.accept();
          QVERIFY(dialog.isVisible());
          // The refusal names the rule's row as "Row 3", the row that was filled in.
          QVERIFY2(refusal->text().startsWith(QStringLiteral("Row 3: ")),
                   qPrintable(refusal->text()));
          table->item(2, 1)->setText(QStringLiteral("http://[::1]:5000"));
          // The tick in column 2 shows up in the rule text as "insecure".
          table->item(2, 2)->setCheckState(Qt::Checked);
          timeout->setValue(5);
          dialog.accept();
        },
        seen);
    QTest::mouseClick(&f.Find<QPushButton>("btnOptions"), Qt::LeftButton);
    QVERIFY(seen);
    const ConsoleSettingsData data = settings.Snapshot();
    std::vector<std::string> rules;
    for (const ProxyRule& rule : data.ProxyRules) rules.push_back(ProxyRuleText(rule));
    // /old is gone, and the padded " /ws " was trimmed.
    QVERIFY2((rules == std::vector<std::string>{"/api=http://127.0.0.1:3000 keep-host",
                                                "/ws=http://[::1]:5000 insecure"}),
             qPrintable(QString::fromStdString(rules.empty() ? "" : rules.back())));
    QCOMPARE(data.ProxyTimeoutText, std::string("5"));
  }
};

}  // namespace cw

QTEST_MAIN(cw::WebServerMainTest)
#include "WebServerMainTest.moc"
