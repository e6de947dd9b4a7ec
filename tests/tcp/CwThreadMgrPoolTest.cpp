#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/Deadline.h"
#include "common/LoopbackBinding.h"
#include "common/LoopbackClient.h"
#include "tcp/CwTCPServer.h"
#include "tcp/CwThreadMgrPool.h"

namespace cw {
namespace {

using namespace std::chrono_literals;

// What the threads of a test did.
struct Record {
  std::mutex lock;
  std::vector<std::thread::id> runs;  // the operating-system thread of each run
  std::atomic<int> made{0};
  std::condition_variable changed;
  int destroyed = 0;
  test::Latch* holdStep = nullptr;  // when set, a run step waits on it
  bool raiseOnFirstRun = false;
};

// One step per start: records where it ran, then stops (or raises).
class JobThread : public TCwThread {
 public:
  explicit JobThread(Record& record) : record_(record) { ++record_.made; }
  ~JobThread() override {
    std::scoped_lock guard(record_.lock);
    ++record_.destroyed;
    record_.changed.notify_all();
  }

 protected:
  void RunStep() override {
    std::size_t run;
    {
      std::scoped_lock guard(record_.lock);
      record_.runs.push_back(std::this_thread::get_id());
      run = record_.runs.size();
    }
    if (record_.holdStep != nullptr) record_.holdStep->Wait("the test to release the run step");
    StopRunning();
    if (run == 1 && record_.raiseOnFirstRun) throw std::runtime_error("step");
  }

 private:
  Record& record_;
};

// Threads release themselves a moment after their body ends.
void WaitUntilAllDestroyed(Record& record) {
  std::unique_lock guard(record.lock);
  test::WaitFor(
      record.changed, guard, [&] { return record.destroyed == record.made.load(); },
      "every thread to release itself");
}

TCwThreadKind KindFor(Record& record) {
  return [&record] { return TCwThread::Make<JobThread>(true, record); };
}

// A pool that made a thread per start, or whose thread ended after a run
// step raised, would show here: the second run must be on the first's
// thread object and operating-system thread.
TEST(CwThreadMgrPoolTest, ReusesAnIdleThread) {
  for (const bool raise : {false, true}) {
    Record record;
    record.raiseOnFirstRun = raise;
    {
      TCwThreadMgrPool pool;
      pool.SetThreadKind(KindFor(record));
      std::shared_ptr<TCwThread> first = pool.AcquireThread();
      first->StartRunning();
      ASSERT_TRUE(pool.WaitForIdleThreads(1, 30s)) << "raise " << raise;
      EXPECT_EQ(pool.LiveThreadCount(), 0u);
      std::shared_ptr<TCwThread> second = pool.AcquireThread();
      EXPECT_EQ(second.get(), first.get()) << "raise " << raise;
      EXPECT_EQ(pool.IdleThreadCount(), 0u);
      second->StartRunning();
      ASSERT_TRUE(pool.WaitForIdleThreads(1, 30s));
      EXPECT_EQ(record.made.load(), 1);
      std::scoped_lock guard(record.lock);
      ASSERT_EQ(record.runs.size(), 2u);
      EXPECT_EQ(record.runs[0], record.runs[1]);
    }
    // The record must outlive the threads, which go a moment after the pool.
    WaitUntilAllDestroyed(record);
  }
}

// While the only thread is busy, the next request gets a new thread.
TEST(CwThreadMgrPoolTest, MakesANewThreadWhenNoneIsIdle) {
  Record record;
  test::Latch hold{1};
  record.holdStep = &hold;
  {
    TCwThreadMgrPool pool;
    pool.SetThreadKind(KindFor(record));
    std::shared_ptr<TCwThread> busy = pool.AcquireThread();
    busy->StartRunning();
    std::shared_ptr<TCwThread> other = pool.AcquireThread();
    EXPECT_NE(other.get(), busy.get());
    EXPECT_EQ(pool.LiveThreadCount(), 2u);
    other->StartRunning();
    hold.CountDown();
    EXPECT_TRUE(pool.WaitForIdleThreads(2, 30s));
    EXPECT_EQ(record.made.load(), 2);
  }
  WaitUntilAllDestroyed(record);
}

// Idle threads end: by themselves after the idle time, at TerminateThreads
// (the server's stop) and with the manager. A thread left idle forever, or
// one still waiting when its manager is gone, would show here (and as a
// leak under the sanitizers).
TEST(CwThreadMgrPoolTest, IdleThreadsEnd) {
  enum class Ending { IdleTimeOver, TerminateThreads, ManagerReleased };
  for (const Ending ending :
       {Ending::IdleTimeOver, Ending::TerminateThreads, Ending::ManagerReleased}) {
    Record record;
    std::weak_ptr<TCwThread> watch;
    {
      TCwThreadMgrPool pool;
      pool.SetThreadKind(KindFor(record));
      pool.SetIdleTimeMs(ending == Ending::IdleTimeOver ? 0 : 600000);
      std::shared_ptr<TCwThread> thread = pool.AcquireThread();
      watch = thread;
      thread->StartRunning();
      if (ending == Ending::IdleTimeOver) {
        thread.reset();
        WaitUntilAllDestroyed(record);
        EXPECT_EQ(pool.IdleThreadCount(), 0u);
        EXPECT_EQ(pool.LiveThreadCount(), 0u);
      } else {
        ASSERT_TRUE(pool.WaitForIdleThreads(1, 30s));
        if (ending == Ending::TerminateThreads) {
          thread.reset();
          pool.TerminateThreads();
          EXPECT_EQ(pool.IdleThreadCount(), 0u);
          // Still a usable pool: a new round makes a new thread.
          std::shared_ptr<TCwThread> next = pool.AcquireThread();
          EXPECT_NE(next.get(), watch.lock().get());
          next->StartRunning();
        }
      }
    }
    WaitUntilAllDestroyed(record);
    EXPECT_TRUE(watch.expired()) << static_cast<int>(ending);
  }
}

// With a pool behind the server, each connection's events still run on one
// thread, that connection's, and the next connection reuses that thread.
TEST(CwThreadMgrPoolTest, ServerReusesPeerThreads) {
  auto pool = std::make_shared<TCwThreadMgrPool>();
  TCwTCPServer server;
  test::BindToLoopback(server);
  server.SetThreadMgr(pool);
  std::mutex lock;
  std::vector<std::vector<std::thread::id>> connections;
  auto note = [&](bool first) {
    std::scoped_lock guard(lock);
    if (first) connections.emplace_back();
    connections.back().push_back(std::this_thread::get_id());
  };
  server.OnConnect = [&](TCwPeerThread&) { note(true); };
  server.OnExecute = [&](TCwPeerThread& AThread) {
    note(false);
    TCwTCPServerConnection& connection = *AThread.PeerConnection();
    connection.WriteTextLine(connection.ReadTextLine());
    connection.CloseConnection();
  };
  server.OnDisconnect = [&](TCwPeerThread&) { note(false); };
  server.SetActive(true);
  const std::int32_t port = server.Bindings().BindingAt(0).Port();
  for (std::size_t i = 1; i <= 2; ++i) {
    {
      test::LoopbackClient client(port);
      client.Send("hello\r\n");
      EXPECT_EQ(client.ReadAll(), "hello\r\n");
    }
    ASSERT_TRUE(pool->WaitForIdleThreads(1, 30s)) << "connection " << i;
  }
  server.SetActive(false);
  EXPECT_EQ(pool->IdleThreadCount(), 0u) << "an idle thread outlived the stop";
  std::scoped_lock guard(lock);
  ASSERT_EQ(connections.size(), 2u);
  for (const auto& events : connections) {
    ASSERT_EQ(events.size(), 3u);
    for (const auto& id : events) EXPECT_EQ(id, events.front());
  }
  EXPECT_EQ(connections[0].front(), connections[1].front());
}

}  // namespace
}  // namespace cw
