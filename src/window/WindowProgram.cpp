#include "window/WindowProgram.h"

#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "console/CertificateCommands.h"
#include "console/ConsoleModel.h"
#include "console/HeadlessConsole.h"
#include "console/ServeOptions.h"
#include "console/TerminalText.h"
#include "support/CwGlobal.h"
#include "window/RememberedSettings.h"
#include "window/StopSignals.h"
#include "window/WebServerMain.h"
#include "window/WindowResources.h"

namespace cw {

namespace {

constexpr const char* ProgramName = "corvane-web-server";

void Complain(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", ProgramName, EscapeForTerminal(text).c_str());
}

int RunWindow(const ServeOptions& options, char* programPath) {
  // Every option is ours; the toolkit gets none (its settings come from the
  // environment, QT_QPA_PLATFORM and the like).
  int toolkitArgc = 1;
  char* toolkitArgv[] = {programPath, nullptr};
  QApplication application(toolkitArgc, toolkitArgv);
  QApplication::setApplicationName(QString::fromLatin1(ProgramName));
  QApplication::setApplicationDisplayName(QStringLiteral("CorvaneWebServer"));
  QApplication::setDesktopFileName(QString::fromLatin1(ProgramName));
  QApplication::setWindowIcon(ProductIcon());

  auto model = std::make_unique<ConsoleModel>();
  // What the last run left, then the command line over it for this run.
  RememberedSettings remembered;
  remembered.LoadInto(model->Settings());
  const AppliedOptions applied = ApplyServeOptions(options, *model);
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
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const ServeArguments parsed = ParseServeArguments(arguments, ServeFrontEnd::Window);
  if (!parsed.Error.empty()) {
    std::fprintf(stderr, "%s: %s\nTry %s --help.\n", ProgramName, parsed.Error.c_str(),
                 ProgramName);
    return ExitUsage;
  }
  if (parsed.Options.ShowHelp) {
    const std::string help = ServeHelpText(ServeFrontEnd::Window);
    std::fwrite(help.data(), 1, help.size(), stdout);
    return ExitStopped;
  }
  if (parsed.Options.ShowVersion) {
    const std::string version = ServeVersionText(ServeFrontEnd::Window);
    std::fwrite(version.data(), 1, version.size(), stdout);
    return ExitStopped;
  }
  // Without a window: the certificate actions print what they did.
  if (parsed.Options.CertAction != CertificateAction::None)
    return RunCertificateAction(parsed.Options, ProgramName, stdout, stderr);
  char fallbackName[] = "corvane-web-server";
  try {
    return RunWindow(parsed.Options, argc > 0 ? argv[0] : fallbackName);
  } catch (const std::exception& error) {
    Complain(error.what());
    return ExitStartFailed;
  }
}

}  // namespace cw
