#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/CwFiber.h"

namespace cw {
namespace {

// A body that suspends between steps and is resumed from a different thread
// each time keeps its locals (they live on its own stack, not the thread's),
// and Resume tells a suspend from the end.
TEST(FiberTest, GoesOnWhereItLeftOffOnAnotherThread) {
  TCwFiber fiber(64 * 1024);
  std::vector<std::string> steps;
  fiber.Start([&] {
    std::string trail = "a";
    for (int i = 0; i < 4; ++i) {
      steps.push_back(trail);
      fiber.Suspend();
      trail += static_cast<char>('b' + i);
    }
    steps.push_back(trail);
  });
  std::vector<bool> ended;
  for (int i = 0; i < 5; ++i) {
    std::jthread([&] { ended.push_back(fiber.Resume()); }).join();
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"a", "ab", "abc", "abcd", "abcde"}));
  EXPECT_EQ(ended, (std::vector<bool>{false, false, false, false, true}));
}

// An exception thrown and caught on the fiber, after it moved threads, is
// unwound on the fiber's stack alone; an idle fiber takes a next body.
TEST(FiberTest, UnwindsOnItsOwnStackAndRunsTheNextBody) {
  TCwFiber fiber(64 * 1024);
  std::string caught;
  fiber.Start([&] {
    fiber.Suspend();
    try {
      throw std::runtime_error("thrown after the move");
    } catch (const std::exception& error) {
      caught = error.what();
    }
  });
  EXPECT_FALSE(fiber.Resume());
  bool second = false;
  std::jthread([&] { second = fiber.Resume(); }).join();
  EXPECT_TRUE(second);
  EXPECT_EQ(caught, "thrown after the move");

  int runs = 0;
  fiber.Start([&] { ++runs; });
  EXPECT_TRUE(fiber.Resume());
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace cw
