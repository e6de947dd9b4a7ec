// The desktop program: the console in its window.

#include "window/WindowProgram.h"

int main(int argc, char** argv) {
  return cw::WindowMain(argc, argv);
}
