#pragma once

// The base of the engine's worker threads: a loop of a before-hook, a run
// step repeated until the thread is stopped, and an after-hook, on a
// std::thread of its own.
//
// Lifetime is shared ownership. A thread object is always made through Make,
// which returns a shared_ptr. While the body runs it holds a reference to its
// own object, so a thread that nobody else holds is released when its body
// returns ("release when done"); a caller inside TerminateAndWait holds its
// own reference, so the object outlives every waiter.
//
// A thread made stopped already has its operating-system thread (so a failed
// creation surfaces from Make), but that thread waits at a gate and runs no
// virtual until StartRunning opens the gate. Releasing a thread that was
// never started cancels the gate instead, so nothing hangs on it.
//
// Reuse. A thread given a park (a pooling thread manager gives one) is
// suspended rather than ended by StopRunning: after its after-hook it waits
// in the park, and the next StartRunning runs the before-hook, the run steps
// and the after-hook again on the same operating-system thread. Only a
// terminate, or the park turning it away, ends it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "support/CwGlobal.h"

namespace cw {

class TCwThread;

// Where a thread whose stop only suspends it waits between runs.
class TCwThreadPark {
 public:
  virtual ~TCwThreadPark() = default;
  // On the thread, after a run that left it stopped but not terminated:
  // true when it was started again, false to let it end.
  virtual bool Park(TCwThread& thread) = 0;
  // On the thread, as its body ends.
  virtual void Leave(TCwThread& thread) noexcept = 0;
};

class TCwThread : public std::enable_shared_from_this<TCwThread> {
 public:
  // Makes a thread of class T from T's constructor arguments. With
  // createStopped the body waits for StartRunning; otherwise it starts at
  // once. Raises std::system_error when the system cannot make a thread.
  template <typename T, typename... Args>
  static std::shared_ptr<T> Make(bool createStopped, Args&&... args) {
    auto thread = std::make_shared<T>(std::forward<Args>(args)...);
    static_cast<TCwThread&>(*thread).Launch(createStopped);
    return thread;
  }

  TCwThread(const TCwThread&) = delete;
  TCwThread& operator=(const TCwThread&) = delete;
  virtual ~TCwThread();

  // Clears the stopped mark and lets a thread made stopped, or a parked one,
  // run (again).
  void StartRunning();
  // Marks the thread terminated and stopped (only stopped when it has a
  // park); the loop ends after the run step in progress.
  void StopRunning();
  bool IsStopped() const noexcept { return terminated_.load() || stoppedFlag_.load(); }
  bool Terminated() const noexcept { return terminated_.load(); }
  // Also wakes the thread when it waits in its park.
  void Terminate() noexcept;

  // Set before the thread first starts.
  void SetPark(std::shared_ptr<TCwThreadPark> park) { park_ = std::move(park); }
  // For a park, on the thread: waits until StartRunning (true), a terminate
  // or the time limit (false); a negative limit waits without one.
  bool WaitToRunAgain(std::chrono::milliseconds limit);

  // Marks the thread stopped and waits until its body has returned. Returns
  // at once for a thread that never started (it has no body to wait for) and
  // when called on the thread itself (it cannot wait for its own end).
  virtual void TerminateAndWait();

  std::thread::id ThreadId() const noexcept { return thread_.get_id(); }
  bool SetPriority(TCwThreadPriority priority) noexcept;

 protected:
  TCwThread() = default;

  virtual void RunStep() = 0;
  virtual void AfterRunning() {}
  virtual void BeforeRunning() {}
  // For a thread with a park, on the thread after a run: true when it found
  // its next work itself, which it then runs at once instead of waiting in
  // the park for someone to hand it work and start it.
  virtual bool TakeNextWork() { return false; }

 private:
  struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool started = false;       // the body has been handed its reference
    bool runRequested = false;  // a start not yet taken up by the body
    bool cancelled = false;
    std::shared_ptr<TCwThread> self;  // handed to the body when first started
  };

  void Launch(bool createStopped);
  void Resume();
  void Body() noexcept;
  // One run: before-hook, steps, after-hook. False when the thread must end.
  bool RunOnce();
  void WakeGate() noexcept;

  std::atomic<bool> terminated_{false};
  std::atomic<bool> stoppedFlag_{false};
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::shared_ptr<TCwThreadPark> park_;
  std::thread thread_;

  std::mutex doneLock_;
  std::condition_variable doneChanged_;
  bool done_ = false;
};

}  // namespace cw
