#pragma once

// The headless front-end: a view over the console model for machines
// without a display. It applies the options, starts the server at once,
// prints the drained log lines, and stops on SIGINT or SIGTERM exactly as
// closing the window does.

#include <cstdio>

#include "console/ProgramEntry.h"
#include "console/ServeOptions.h"

namespace cw {

// Runs on the calling thread, which becomes the main thread; returns the
// exit status. Must be called before any other thread of the process is
// started, since it blocks the stop signals for every thread but its own
// signal reader.
int RunHeadless(const ServeOptions& options, std::FILE* out, std::FILE* err);

// The whole program (see RunProgram) with this front-end.
int ServeMain(int argc, char** argv);

}  // namespace cw
