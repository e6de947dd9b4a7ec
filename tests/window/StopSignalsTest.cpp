#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QTest>
#include <QTimer>

#include "common/TempFolder.h"
#include "console/ConsoleModel.h"
#include "window/StopSignals.h"
#include "window/WebServerMain.h"
#include "window/WindowTestSupport.h"

namespace cw {

// A shown window, activated on an empty web root, with the stop-signal
// reader on.
struct ActiveWindow {
  test::TempFolder tree;
  TfmWebServerMain window{(tree.MakeFolder("Web"), test::ModelOn(tree))};
  const StopSignals stopSignals{window};

  ActiveWindow() {
    window.show();
    window.TriggerActivate();
  }
};

class StopSignalsTest : public QObject {
  Q_OBJECT

 private slots:
  void StopSignalClosesTheWindowThroughTheCloseQuery_data() {
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGTERM") << SIGTERM;
  }
  // Without the window's reader the signal would end the process with the
  // server still active; with it, the close query stops the server.
  void StopSignalClosesTheWindowThroughTheCloseQuery() {
    QFETCH(int, signal);
    ActiveWindow f;
    TfmWebServerMain& window = f.window;
    QVERIFY(window.Model().HTTPServer().Active());
    ::kill(::getpid(), signal);
    QTRY_VERIFY(!window.isVisible());
    QVERIFY(!window.Model().HTTPServer().Active());
    QCOMPARE(window.windowTitle(), QStringLiteral("CorvaneWebServer - Inactive"));
  }

  // A logout while the About box is open must still end the program: the
  // dialog's own loop would otherwise keep it running.
  void StopSignalClosesAnOpenDialogToo() {
    ActiveWindow f;
    TfmWebServerMain& window = f.window;
    bool sawDialog = false;
    QTimer::singleShot(0, &window, [&] {
      sawDialog = QApplication::activeModalWidget() != nullptr;
      ::kill(::getpid(), SIGTERM);
    });
    // Returns once the About box has closed.
    window.btnAboutClick();
    QVERIFY(sawDialog);
    QTRY_VERIFY(!window.isVisible());
    QVERIFY(!window.Model().HTTPServer().Active());
  }
};

}  // namespace cw

int main(int argc, char** argv) {
  // As the program does, before any thread starts.
  cw::BlockStopSignals();
  QApplication application(argc, argv);
  cw::StopSignalsTest test;
  return QTest::qExec(&test, argc, argv);
}
#include "StopSignalsTest.moc"
