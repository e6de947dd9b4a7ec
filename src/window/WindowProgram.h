#pragma once

namespace cw {

// The desktop program: parses the command line (the options of the headless
// front-end, and --activate), opens the window over a console filled from
// them, and runs until the window is closed. Returns the exit status.
int WindowMain(int argc, char** argv);

}  // namespace cw
