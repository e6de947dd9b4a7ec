#include "window/WindowProgram.h"

#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "console/ConsoleModel.h"
#include "console/ProgramEntry.h"
#include "console/ServeOptions.h"
#include "console/TerminalText.h"
#include "support/CwGlobal.h"
#include "window/RememberedSettings.h"
#include "window/StopSignals.h"
#include "window/WebServerMain.h"
#include "window/WindowResources.h"

namespace cw {

namespace {

void Complain(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", ProgramName(ServeFrontEnd::Window).data(),
               EscapeForTerminal(text).c_str());
}

int RunWindow(const ServeOptions& options, char* programPath) {
  // Every option is ours; the toolkit gets none (its settings come from the
  // environment, QT_QPA_PLATFORM and the like).
  int toolkitArgc = 1;
  char* toolkitArgv[] = {programPath, nullptr};
  QApplication application(toolkitArgc, toolkitArgv);
  const QString programFile = QString::fromLatin1(ProgramName(ServeFrontEnd::Window));
  QApplication::setApplicationName(programFile);
  QApplication::setApplicationDisplayName(QStringLiteral("CorvaneWebServer"));
  QApplication::setDesktopFileName(programFile);
  QApplication::setWindowIcon(ProductIcon());

  auto model = std::make_unique<ConsoleModel>();
  // What the last run left, then the command line over it for this run.
  RememberedSettings remembered;
  remembered.LoadInto(model->Settings());
  const AppliedOptions applied = ApplyServeOptions(options, model->Settings());
  remembered.NoteCommandLine(options, model->Settings());
  for (const auto& warning : applied.Warnings) Complain(warning);
  if (!applied.Error.empty()) {
    Complain(applied.Error);
    return ExitUsage;
  }

  TfmWebServerMain window(std::move(model));
  window.UseRememberedSettings(&remembered);
  const StopSignals stopSignals(window);
  window.show();
  if (options.Activate)
    QTimer::singleShot(0, &window, [&window] {
      window.TriggerActivate();
      if (!window.Model().Activated()) Complain(window.Model().StartFailure());
    });
  return QApplication::exec();
}

}  // namespace

int WindowMain(int argc, char** argv) {
  // Before the toolkit starts any thread, so that every thread inherits the
  // mask and the stop signals reach only the window's signal descriptor.
  BlockStopSignals();
  RegisterMainThread();
  static char fallbackName[] = "corvane-web-server";
  char* programPath = argc > 0 ? argv[0] : fallbackName;
  return RunProgram(argc, argv, ServeFrontEnd::Window, [programPath](const ServeOptions& options) {
    return RunWindow(options, programPath);
  });
}

}  // namespace cw
