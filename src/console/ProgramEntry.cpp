/*
 * Runs the shared entry steps in a fixed order: parse, report an error, help, version, certificate
 * action, and only then the front-end.
 */
#include "console/ProgramEntry.h"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "console/CertificateCommands.h"
#include "console/TerminalText.h"

namespace cw {

namespace {

void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace

int RunProgram(int argc, char** argv, ServeFrontEnd frontEnd, const FrontEndRun& run) {
  const std::string name(ProgramName(frontEnd));
  // argv[0] is skipped when present; with argc 0 the list is empty.
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const ServeArguments parsed = ParseServeArguments(arguments, frontEnd);
  if (!parsed.Error.empty()) {
    // The message names the program and points at --help; any parse error exits with ExitUsage.
    std::fprintf(stderr, "%s: %s\nTry %s --help.\n", name.c_str(), parsed.Error.c_str(),
                 name.c_str());
    return ExitUsage;
  }
  if (parsed.Options.ShowHelp) {
    Print(ServeHelpText(frontEnd));
    return ExitStopped;
  }
  if (parsed.Options.ShowVersion) {
    Print(ServeVersionText(frontEnd));
    return ExitStopped;
  }
  // Without a server (and without a window): the action prints what it did.
  if (parsed.Options.CertAction != CertificateAction::None)
    return RunCertificateAction(parsed.Options, name, stdout, stderr);
  // An exception from the front-end becomes ExitStartFailed, its message escaped before it reaches
  // the terminal.
  try {
    return run(parsed.Options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), EscapeForTerminal(error.what()).c_str());
    return ExitStartFailed;
  }
}

}  // namespace cw
