#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/Deadline.h"
#include "support/CwException.h"
#include "tcp/CwThread.h"
#include "tcp/CwThreadMgrDefault.h"

namespace cw {
namespace {

// Records what the run loop did and signals when the body is over.
struct LoopRecord {
  std::atomic<int> before{0};
  std::atomic<int> steps{0};
  std::atomic<int> after{0};
  test::Latch afterDone{1};
  test::Latch destroyed{1};
};

enum class StepAction { Nothing, StopSelf, Raise };

class ScriptedThread : public TCwThread {
 public:
  ScriptedThread(LoopRecord& record, bool beforeRaises, StepAction action, int atStep)
      : record_(record), beforeRaises_(beforeRaises), action_(action), atStep_(atStep) {}
  ~ScriptedThread() override { record_.destroyed.CountDown(); }

 protected:
  void BeforeRunning() override {
    ++record_.before;
    if (beforeRaises_) throw ECwException("before");
  }
  void RunStep() override {
    const int step = ++record_.steps;
    if (step == atStep_ && action_ == StepAction::StopSelf) StopRunning();
    if (step == atStep_ && action_ == StepAction::Raise) throw std::runtime_error("step");
  }
  void AfterRunning() override {
    ++record_.after;
    record_.afterDone.CountDown();
  }

 private:
  LoopRecord& record_;
  bool beforeRaises_;
  StepAction action_;
  int atStep_;
};

// A run loop that ran a step after a stop, skipped the after-hook on an
// exception, or ran the after-hook twice would show here.
TEST(CwThreadTest, RunLoopCases) {
  struct Case {
    const char* name;
    bool beforeRaises;
    StepAction action;
    int atStep;
    int expectedSteps;
  };
  const Case cases[] = {
      {"before-hook raises", true, StepAction::Nothing, 0, 0},
      {"run step stops itself on the first step", false, StepAction::StopSelf, 1, 1},
      {"run step stops itself on the third step", false, StepAction::StopSelf, 3, 3},
      {"run step raises", false, StepAction::Raise, 2, 2},
  };
  for (const Case& c : cases) {
    LoopRecord record;
    {
      auto thread =
          TCwThread::Make<ScriptedThread>(true, record, c.beforeRaises, c.action, c.atStep);
      EXPECT_TRUE(thread->IsStopped()) << c.name;
      thread->StartRunning();
      record.afterDone.Wait("the after-hook");
      thread->TerminateAndWait();
      EXPECT_TRUE(thread->Terminated()) << c.name;
    }
    record.destroyed.Wait("the thread object to be destroyed");
    EXPECT_EQ(record.before.load(), 1) << c.name;
    EXPECT_EQ(record.steps.load(), c.expectedSteps) << c.name;
    EXPECT_EQ(record.after.load(), 1) << c.name;
  }
}

// A thread made running starts without StartRunning (the session cleaner is
// made this way).
TEST(CwThreadTest, ThreadMadeRunningStartsAtOnce) {
  LoopRecord record;
  auto thread = TCwThread::Make<ScriptedThread>(false, record, false, StepAction::StopSelf, 1);
  record.afterDone.Wait("the after-hook");
  EXPECT_EQ(record.steps.load(), 1);
  // The thread's own reference may outlive ours; the record must outlive both.
  thread.reset();
  record.destroyed.Wait("the thread object to be destroyed");
}

// A thread made stopped and never started has no body to wait for: waiting
// must not hang, no hook may run, and releasing it must not hang either.
TEST(CwThreadTest, TerminateAndWaitOnNeverStartedThreadReturns) {
  LoopRecord record;
  {
    auto thread = TCwThread::Make<ScriptedThread>(true, record, false, StepAction::Nothing, 0);
    thread->TerminateAndWait();
    EXPECT_TRUE(thread->IsStopped());
  }
  record.destroyed.Wait("the thread object to be destroyed");
  EXPECT_EQ(record.before.load(), 0);
  EXPECT_EQ(record.after.load(), 0);
}

// Runs until told to end; TerminateAndWait wakes it, as a cleaner thread does.
class WaitingThread : public TCwThread {
 public:
  WaitingThread(TCwThreadMgr& mgr, test::Latch& destroyed, test::Latch& running)
      : mgr_(mgr), destroyed_(destroyed), running_(running) {}
  ~WaitingThread() override { destroyed_.CountDown(); }

  void TerminateAndWait() override {
    {
      std::scoped_lock guard(lock_);
      wake_ = true;
    }
    changed_.notify_all();
    TCwThread::TerminateAndWait();
  }

 protected:
  void RunStep() override {
    running_.CountDown();
    std::unique_lock guard(lock_);
    test::WaitFor(
        changed_, guard, [&] { return wake_; }, "TerminateAndWait to wake the body");
  }
  // Releases itself when its body is done, as a peer thread does.
  void AfterRunning() override { mgr_.ReturnThread(*this); }

 private:
  TCwThreadMgr& mgr_;
  test::Latch& destroyed_;
  test::Latch& running_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool wake_ = false;
};

// Several threads wait for a thread that releases itself: each must return
// after the body ended, and the object must survive until the last waiter
// let go (ASan reports a use after free otherwise). The body's own reference
// may be the last to go, a moment after the waits returned, so the release
// is awaited rather than expected at once.
TEST(CwThreadTest, TerminateAndWaitOnSelfReleasingThread) {
  TCwThreadMgrDefault mgr;
  test::Latch destroyed{1};
  test::Latch running{1};
  mgr.SetThreadKind([&] { return TCwThread::Make<WaitingThread>(true, mgr, destroyed, running); });
  std::shared_ptr<TCwThread> thread = mgr.AcquireThread();
  thread->StartRunning();
  running.Wait("the first run step");

  std::atomic<int> returned{0};
  std::vector<std::unique_ptr<test::Thread>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::make_unique<test::Thread>(
        [keep = thread, &returned]() mutable {
          keep->TerminateAndWait();
          ++returned;
        },
        "TerminateAndWait to return on a waiting thread"));
  }
  thread->TerminateAndWait();
  EXPECT_EQ(mgr.LiveThreadCount(), 0u);
  EXPECT_FALSE(destroyed.IsReached());
  for (auto& waiter : waiters) waiter->Join();
  EXPECT_EQ(returned.load(), 3);
  EXPECT_FALSE(destroyed.IsReached()) << "released while still held";
  thread.reset();
  destroyed.Wait("the thread object to be destroyed");
}

// ReturnThread on the calling thread must return at once (not wait for its
// own end) and leave the object alive until the body returns.
class SelfReturningThread : public TCwThread {
 public:
  SelfReturningThread(TCwThreadMgr& mgr, test::Latch& returned, test::Latch& proceed,
                      test::Latch& destroyed)
      : mgr_(mgr), returned_(returned), proceed_(proceed), destroyed_(destroyed) {}
  ~SelfReturningThread() override { destroyed_.CountDown(); }

 protected:
  void RunStep() override { StopRunning(); }
  void AfterRunning() override {
    mgr_.ReturnThread(*this);
    returned_.CountDown();
    proceed_.Wait("the test to let the body end");
  }

 private:
  TCwThreadMgr& mgr_;
  test::Latch& returned_;
  test::Latch& proceed_;
  test::Latch& destroyed_;
};

TEST(CwThreadTest, ReturnThreadOnItselfReleasesAfterBody) {
  TCwThreadMgrDefault mgr;
  test::Latch returned{1}, proceed{1}, destroyed{1};
  mgr.SetThreadKind([&] {
    return TCwThread::Make<SelfReturningThread>(true, mgr, returned, proceed, destroyed);
  });
  std::weak_ptr<TCwThread> watch;
  {
    std::shared_ptr<TCwThread> thread = mgr.AcquireThread();
    EXPECT_EQ(mgr.LiveThreadCount(), 1u);
    watch = thread;
    thread->StartRunning();
  }
  returned.Wait("ReturnThread to return on the thread itself");
  EXPECT_EQ(mgr.LiveThreadCount(), 0u);
  EXPECT_FALSE(watch.expired()) << "released while its body still runs";
  proceed.CountDown();
  destroyed.Wait("the thread object to be destroyed");
  EXPECT_TRUE(watch.expired());
}

TEST(CwThreadTest, MakeThreadWithoutKindRaises) {
  TCwThreadMgrDefault mgr;
  try {
    mgr.AcquireThread();
    FAIL() << "no exception";
  } catch (const ECwThreadClassNotSpecified& e) {
    EXPECT_EQ(e.Message(), "Thread Class Not Specified.");
  }
  EXPECT_EQ(mgr.LiveThreadCount(), 0u);
}

// ReturnThread from another thread waits for the thread's end, then forgets
// it; a thread acquired but never started must not hang it.
TEST(CwThreadTest, ReturnThreadFromOutsideOnNeverStartedThread) {
  TCwThreadMgrDefault mgr;
  LoopRecord record;
  mgr.SetThreadKind(
      [&] { return TCwThread::Make<ScriptedThread>(true, record, false, StepAction::Nothing, 0); });
  std::shared_ptr<TCwThread> thread = mgr.AcquireThread();
  mgr.ReturnThread(*thread);
  EXPECT_EQ(mgr.LiveThreadCount(), 0u);
  thread.reset();
  record.destroyed.Wait("the thread object to be destroyed");
  EXPECT_EQ(record.before.load(), 0);
}

}  // namespace
}  // namespace cw
