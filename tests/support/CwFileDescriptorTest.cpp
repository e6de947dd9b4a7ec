#include <fcntl.h>
#include <gtest/gtest.h>

#include <utility>

#include "support/CwFileDescriptor.h"

namespace cw {
namespace {

bool IsOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// A moved-from owner must not close what it handed over, and an owner that
// is given another descriptor must close the one it had: either mistake
// leaks a descriptor or closes one that a later open reuses.
TEST(CwFileDescriptorTest, ClosesExactlyOnceWhateverPathItTakes) {
  int first = -1;
  int second = -1;
  {
    TCwFileDescriptor owner(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(owner);
    first = owner.Get();
    TCwFileDescriptor taker(std::move(owner));
    EXPECT_FALSE(owner);
    EXPECT_TRUE(IsOpen(first));
    taker = TCwFileDescriptor(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    second = taker.Get();
    EXPECT_FALSE(IsOpen(first));
    EXPECT_TRUE(IsOpen(second));
  }
  EXPECT_FALSE(IsOpen(second));
  EXPECT_FALSE(TCwFileDescriptor(-1));
}

}  // namespace
}  // namespace cw
