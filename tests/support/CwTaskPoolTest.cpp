#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "common/Deadline.h"
#include "support/CwTaskPool.h"

namespace cw {
namespace {

// Work that blocks holds only its own thread: later work gets a new one,
// up to the ceiling.
TEST(CwTaskPoolTest, BlockedWorkHoldsUpNoLaterWork) {
  test::Latch release(1);
  test::Latch blocked(3);
  test::Latch ran(1);
  // After what its work uses: a failed assertion stops it first.
  TCwTaskPool pool(4);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(pool.Submit([&] {
      blocked.CountDown();
      release.Wait("the blocked work's release");
    }));
  blocked.Wait("three pieces of work to block");
  ASSERT_TRUE(pool.Submit([&] { ran.CountDown(); }));
  ran.Wait("the fourth piece of work while three block");
  EXPECT_LE(pool.ThreadCount(), 4u);
  release.CountDown();
  pool.Stop();
}

// At the ceiling work waits in order; a stop runs what waits before it
// returns (its owners may be waiting for it) and refuses what comes after.
TEST(CwTaskPoolTest, AtTheCeilingWorkWaitsAndAStopRunsIt) {
  test::Latch started(1);
  test::Latch release(1);
  std::mutex lock;
  std::vector<int> order;
  TCwTaskPool pool(1);
  ASSERT_TRUE(pool.Submit([&] {
    started.CountDown();
    release.Wait("the first piece of work's release");
  }));
  started.Wait("the first piece of work");
  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(pool.Submit([&, i] {
      std::scoped_lock guard(lock);
      order.push_back(i);
    }));
  {
    std::scoped_lock guard(lock);
    EXPECT_TRUE(order.empty());
  }
  EXPECT_EQ(pool.ThreadCount(), 1u);
  release.CountDown();
  pool.Stop();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  std::atomic<bool> late{false};
  EXPECT_FALSE(pool.Submit([&] { late = true; }));
  EXPECT_FALSE(late);
}

}  // namespace
}  // namespace cw
