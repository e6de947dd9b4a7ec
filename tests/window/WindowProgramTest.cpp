// The window program started as a process, as launchers and scripts start it.

#include <QCoreApplication>
#include <QProcess>
#include <QTest>

#include "common/TempFolder.h"

namespace cw {

// Each slot runs the built program as a separate process and checks only its exit status and
// output, as a launching script would.
class WindowProgramTest : public QObject {
  Q_OBJECT

  struct Run {
    // Stays -1 when the program was killed at the time limit or ended by crash rather than by
    // exit.
    int Status = -1;
    QString Out;
    QString Err;
  };

  static Run Start(const QStringList& arguments) {
    QProcess program;
    program.start(QCoreApplication::applicationDirPath() + "/corvane-web-server", arguments);
    Run run;
    // Waits at most 60000 ms; on time-out the process is killed and reaped, and the result keeps
    // -1 with empty output.
    if (!program.waitForFinished(60000)) {
      program.kill();
      program.waitForFinished();
      return run;
    }
    run.Status = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
    run.Out = QString::fromLocal8Bit(program.readAllStandardOutput());
    run.Err = QString::fromLocal8Bit(program.readAllStandardError());
    return run;
  }

 private slots:
  // The options are the headless front-end's, plus --activate.
  void HelpNamesEveryOption() {
    const Run run = Start({QStringLiteral("--help")});
    QCOMPARE(run.Status, 0);
    // Each flag must appear somewhere in standard output, and a missing one fails with that flag
    // as the message.
    for (const char* flag : {"--port", "--root", "--auth", "--sessions", "--no-log", "--ssl",
                             "--credentials-file", "--key-pass-file", "--activate", "--help"})
      QVERIFY2(run.Out.contains(QLatin1String(flag)), flag);
  }

  void RefusesACommandLineItCannotUse_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("reason");
    QTest::newRow("unknown option")
        << QStringList{"--password", "x"} << "unknown option --password";
    QTest::newRow("port not a number") << QStringList{"--port", "http"} << "--port needs a number";
    QTest::newRow("unreadable credentials file")
        << QStringList{"--credentials-file", "/nonexistent/creds"}
        << "cannot read the credentials file /nonexistent/creds";
  }
  void RefusesACommandLineItCannotUse() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, reason);
    const Run run = Start(arguments);
    // Every refused command line must exit with code 2 and name its reason on standard error,
    // which is printed in full on failure.
    QCOMPARE(run.Status, 2);
    QVERIFY2(run.Err.contains(reason), qPrintable(run.Err));
  }
};

}  // namespace cw

QTEST_GUILESS_MAIN(cw::WindowProgramTest)
#include "WindowProgramTest.moc"
