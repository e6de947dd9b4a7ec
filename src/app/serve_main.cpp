// The headless front-end: the console without a window.

#include "console/HeadlessConsole.h"

int main(int argc, char** argv) {
  return cw::ServeMain(argc, argv);
}
