#pragma once

// A C library call that a signal interrupts fails with EINTR without having
// done anything; the socket layer makes it again, so that a signal handler
// the process installs never shows up as a failed socket call.

#include <cerrno>

namespace cw {

// Makes `call` until it succeeds or fails with something other than EINTR,
// and hands back its last result; errno is then that call's.
template <typename Call>
auto RetryWhileInterrupted(Call call) {
  auto result = call();
  while (result < 0 && errno == EINTR) result = call();
  return result;
}

}  // namespace cw
