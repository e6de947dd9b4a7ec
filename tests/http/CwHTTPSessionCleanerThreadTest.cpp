#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/CwHTTPSession.h"
#include "http/CwHTTPSessionCleanerThread.h"

namespace cw {
namespace {

class ClockedList : public TCwHTTPSessionList {
 public:
  std::int64_t NowMs() const override { return now.load(); }
  std::atomic<std::int64_t> now{1'000'000};
};

// Which sessions ended, on which thread; waiting needs no sleeping.
struct EndLog {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> ids;
  std::vector<std::thread::id> threads;

  void Attach(TCwHTTPSessionList& list) {
    list.SetSessionEndHandler([this](TCwHTTPSession& s) {
      {
        std::scoped_lock guard(lock);
        ids.push_back(s.SessionId());
        threads.push_back(std::this_thread::get_id());
      }
      changed.notify_all();
    });
  }
  // The deadline only turns a missing end into a failure instead of a hang.
  bool WaitFor(std::size_t count, std::chrono::milliseconds deadline) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, deadline, [&] { return ids.size() >= count; });
  }
};

// An expired session must be ended by the cleaner's own sweep, on the
// cleaner's thread, within about one sweep interval, and a live one kept.
// Stopping the cleaner then ends every other session on its thread, last
// first, before the stop returns and without waiting out the pause.
TEST(CwHTTPSessionCleanerThreadTest, SweepsExpiredSessionsAndEndsTheRestWhenStopped) {
  EndLog log;
  ClockedList list;
  log.Attach(list);
  list.SetTimeoutMillis(1000);
  list.AddSession("h", "expired");
  list.now += 1001;
  list.AddSession("h", "a");
  auto live = list.AddSession("h", "b");

  auto cleaner = TCwThread::Make<TCwHTTPSessionCleanerThread>(false, list);
  const std::thread::id cleanerId = cleaner->ThreadId();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(log.WaitFor(1, std::chrono::seconds(10)));
  EXPECT_LE(std::chrono::steady_clock::now() - started,
            TCwHTTPSessionCleanerThread::SweepInterval + std::chrono::milliseconds(900));
  EXPECT_FALSE(live->Ended());
  EXPECT_EQ(list.Count(), 2);

  const auto stopping = std::chrono::steady_clock::now();
  cleaner->TerminateAndWait();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping,
            TCwHTTPSessionCleanerThread::SweepInterval);
  EXPECT_EQ(list.Count(), 0);
  std::scoped_lock guard(log.lock);
  EXPECT_EQ(log.ids, (std::vector<std::string>{"expired", "b", "a"}));
  for (const auto& id : log.threads) EXPECT_EQ(id, cleanerId);
}

}  // namespace
}  // namespace cw
