#include <gtest/gtest.h>

#include <cerrno>

#include "socket/CwRetryInterrupted.h"

namespace cw {
namespace {

// A call interrupted a number of times and then ending with a result and an
// errno. Catches a retry that gives up after one interruption, one that also
// retries other failures, and one that retries a success only because errno
// still holds an EINTR from before.
TEST(CwRetryInterrupted, RetriesOnlyWhileInterrupted) {
  struct Case {
    const char* name;
    int interruptions;
    int result;
    int finalErrno;
  };
  const Case cases[] = {
      {"success at once", 0, 5, 0},
      {"success after one interruption", 1, 5, 0},
      {"success after three interruptions", 3, 0, 0},
      {"success with a stale EINTR", 0, 7, EINTR},
      {"other failure at once", 0, -1, EAGAIN},
      {"other failure after two interruptions", 2, -1, EBADF},
  };
  for (const auto& c : cases) {
    int calls = 0;
    const int result = RetryWhileInterrupted([&] {
      ++calls;
      if (calls <= c.interruptions) {
        errno = EINTR;
        return -1;
      }
      errno = c.finalErrno;
      return c.result;
    });
    const int errnoAfter = errno;
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(calls, c.interruptions + 1) << c.name;
    EXPECT_EQ(errnoAfter, c.finalErrno) << c.name;
  }
}

}  // namespace
}  // namespace cw
