#pragma once

// The one entry of both programs: reads the command line, reports a line it
// cannot use, prints --help or --version, runs a certificate action, or
// else hands the options to the program's front-end (the headless console
// or the window).

#include <functional>

#include "console/ServeOptions.h"

namespace cw {

// Exit status of both programs. ExitHarUnwritten: the server ran and
// stopped, but the --har file could not be written.
enum ProgramExit : int {
  ExitStopped = 0,
  ExitStartFailed = 1,
  ExitUsage = 2,
  ExitHarUnwritten = 3
};

// Runs the front-end and returns its exit status. Whatever escapes it is
// printed on standard error, and the program then exits with
// ExitStartFailed.
using FrontEndRun = std::function<int(const ServeOptions& options)>;

// Parses the arguments after the program name (argv[0]) and runs; returns
// the exit status.
int RunProgram(int argc, char** argv, ServeFrontEnd frontEnd, const FrontEndRun& run);

}  // namespace cw
