#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/Deadline.h"
#include "console/ConsoleLog.h"

namespace cw {
namespace {

template <typename List>
std::vector<std::string> AsVector(const List& list) {
  return {list.begin(), list.end()};
}

TEST(ConsoleLogTest, DropsLinesAndSessionChangesWhileLoggingIsOff) {
  ConsoleLog log;
  log.LogLine("dropped");
  log.ToggleSessionEntry("dropped");
  log.SetLogEnabled(true);
  log.LogLine("kept");
  log.ToggleSessionEntry("A");
  log.Drain();
  EXPECT_EQ(AsVector(log.LogLines()), std::vector<std::string>{"kept"});
  EXPECT_EQ(AsVector(log.SessionEntries()), std::vector<std::string>{"A"});
}

// A clear of the session list must work even when logging is off, or a stop
// after a start with logging off would leave the old entries behind.
TEST(ConsoleLogTest, ClearAppliesWhileLoggingIsOff) {
  ConsoleLog log;
  log.SetLogEnabled(true);
  log.ToggleSessionEntry("A");
  log.SetLogEnabled(false);
  log.ClearSessionEntries();
  const auto result = log.Drain();
  EXPECT_TRUE(result.SessionEntriesChanged);
  EXPECT_TRUE(log.SessionEntries().empty());
}

// Changes are applied in the order they were posted, clears included: an
// entry toggled before a clear is gone after it, one toggled after it stays.
TEST(ConsoleLogTest, AppliesChangesInPostedOrder) {
  ConsoleLog log;
  log.SetLogEnabled(true);
  log.ToggleSessionEntry("before");
  log.LogLine("one");
  log.ClearSessionEntries();
  log.ToggleSessionEntry("after");
  log.LogLine("two");
  const auto result = log.Drain();
  EXPECT_EQ(result.NewLines, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(AsVector(log.SessionEntries()), std::vector<std::string>{"after"});
}

TEST(ConsoleLogTest, ToggleRemovesFirstEntryIgnoringCaseElseAppends) {
  ConsoleLog log;
  log.SetLogEnabled(true);
  for (const char* id : {"abc", "XYZ", "abc2", "xyz", "ABC"}) log.ToggleSessionEntry(id);
  log.Drain();
  // "xyz" removed "XYZ"; "ABC" removed "abc".
  EXPECT_EQ(AsVector(log.SessionEntries()), std::vector<std::string>{"abc2"});
}

TEST(ConsoleLogTest, DrainReportsOnlyNewLines) {
  ConsoleLog log;
  log.SetLogEnabled(true);
  log.LogLine("one");
  EXPECT_EQ(log.Drain().NewLines, std::vector<std::string>{"one"});
  const auto empty = log.Drain();
  EXPECT_TRUE(empty.NewLines.empty());
  EXPECT_FALSE(empty.SessionEntriesChanged);
  log.LogLine("two");
  EXPECT_EQ(log.Drain().NewLines, std::vector<std::string>{"two"});
  EXPECT_EQ(AsVector(log.LogLines()), (std::vector<std::string>{"one", "two"}));
}

TEST(ConsoleLogTest, KeepsOnlyTheNewestLines) {
  ConsoleLog log;
  log.SetLogEnabled(true);
  const std::size_t total = ConsoleLog::MaxEntries + 5;
  for (std::size_t i = 0; i < total; ++i) log.LogLine(std::to_string(i));
  const auto result = log.Drain();
  EXPECT_EQ(result.NewLines.size(), total);
  ASSERT_EQ(log.LogLines().size(), ConsoleLog::MaxEntries);
  EXPECT_EQ(log.LogLines().front(), "5");
  EXPECT_EQ(log.LogLines().back(), std::to_string(total - 1));
}

TEST(ConsoleLogTest, KeepsOnlyTheNewestSessionEntries) {
  ConsoleLog log;
  log.SetLogEnabled(true);
  const std::size_t total = ConsoleLog::MaxEntries + 2;
  for (std::size_t i = 0; i < total; ++i) log.ToggleSessionEntry("s" + std::to_string(i));
  log.Drain();
  ASSERT_EQ(log.SessionEntries().size(), ConsoleLog::MaxEntries);
  EXPECT_EQ(log.SessionEntries().front(), "s2");
  EXPECT_EQ(log.SessionEntries().back(), "s" + std::to_string(total - 1));
  // An evicted id is gone for good: toggling it adds it again, while a kept
  // id is still found and removed.
  log.ToggleSessionEntry("s0");
  log.ToggleSessionEntry("S3");
  log.Drain();
  EXPECT_EQ(log.SessionEntries().back(), "s0");
  EXPECT_EQ(log.SessionEntries().front(), "s4");
  EXPECT_EQ(log.SessionEntries().size(), ConsoleLog::MaxEntries - 1);
}

// The view is woken once per batch: a wake-up for every line would flood its
// event queue under load, and a missing one would leave lines unshown.
TEST(ConsoleLogTest, WakesOncePerBatchOnThePostingThread) {
  ConsoleLog log;
  log.SetLogEnabled(true);
  int wakeUps = 0;
  std::thread::id wakingThread;
  log.SetWakeUp([&] {
    ++wakeUps;
    wakingThread = std::this_thread::get_id();
  });
  test::Thread poster(
      [&] {
        log.LogLine("a");
        log.ToggleSessionEntry("s");
        log.LogLine("b");
      },
      "the poster to finish");
  const auto posterId = poster.Id();
  poster.Join();
  EXPECT_EQ(wakeUps, 1);
  EXPECT_EQ(wakingThread, posterId);
  log.Drain();
  log.ClearSessionEntries();
  EXPECT_EQ(wakeUps, 2);
}

// Many threads posting at once lose nothing and keep each thread's order.
TEST(ConsoleLogTest, ConcurrentPostersLoseNothing) {
  ConsoleLog log;
  log.SetLogEnabled(true);
  constexpr int threadCount = 4;
  constexpr int linesEach = 2000;
  test::Latch start(threadCount + 1);
  std::vector<std::string> drained;
  std::atomic<bool> done{false};
  std::vector<std::unique_ptr<test::Thread>> posters;
  for (int t = 0; t < threadCount; ++t) {
    posters.push_back(std::make_unique<test::Thread>([&, t] {
      start.ArriveAndWait("every poster to start");
      for (int i = 0; i < linesEach; ++i) log.LogLine(std::to_string(t) + ":" + std::to_string(i));
    }));
  }
  start.ArriveAndWait("every poster to start");
  // The main thread drains while the posters run; a lost line would keep
  // it draining for ever, so it stops at the deadline and the count below
  // tells.
  const auto giveUp = std::chrono::steady_clock::now() + test::WaitLimit;
  while (!done.load() && std::chrono::steady_clock::now() < giveUp) {
    for (auto& line : log.Drain().NewLines) drained.push_back(std::move(line));
    if (drained.size() == threadCount * linesEach) done = true;
    std::this_thread::yield();
  }
  for (auto& poster : posters) poster->Join();
  for (auto& line : log.Drain().NewLines) drained.push_back(std::move(line));
  ASSERT_EQ(drained.size(), static_cast<std::size_t>(threadCount * linesEach));
  std::map<int, int> nextOf;
  for (const auto& line : drained) {
    const int thread = std::stoi(line.substr(0, line.find(':')));
    const int number = std::stoi(line.substr(line.find(':') + 1));
    EXPECT_EQ(number, nextOf[thread]) << line;
    nextOf[thread] = number + 1;
  }
}

}  // namespace
}  // namespace cw
