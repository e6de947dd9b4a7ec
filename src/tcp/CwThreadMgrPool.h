#pragma once

// A thread manager that reuses threads. A thread that finishes its work
// waits, idle, for the next; AcquireThread hands out an idle thread when
// there is one and makes a new one only when there is none. An idle thread
// ends after IdleTimeMs without work, and every idle thread ends at
// TerminateThreads (the server's stop) and when the manager goes.
//
// The threads park in a state object of their own (not in the manager), so
// that a thread finishing after the manager was released finds it still
// there and simply ends.

#include <chrono>
#include <cstdint>
#include <memory>

#include "tcp/CwThreadMgr.h"

namespace cw {

class TCwThreadMgrPool : public TCwThreadMgr {
 public:
  static constexpr std::int32_t DefaultIdleTimeMs = 60000;

  TCwThreadMgrPool();
  ~TCwThreadMgrPool() override;

  // How long a thread waits for work before it ends.
  std::int32_t IdleTimeMs() const noexcept;
  void SetIdleTimeMs(std::int32_t ms) noexcept;

  std::shared_ptr<TCwThread> AcquireThread() override;
  // On the thread itself: nothing yet; it parks once its after-hook is done.
  // From another thread: terminates it, waits for its end and forgets it.
  void ReturnThread(TCwThread& thread) override;
  // Ends every idle thread and waits for them. Threads still handed out end
  // instead of parking when they finish.
  void TerminateThreads() override;

  std::size_t LiveThreadCount() const override;
  std::size_t IdleThreadCount() const;
  // Waits until at least count threads are idle; false when the limit
  // passed first.
  bool WaitForIdleThreads(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  class Pool;
  std::shared_ptr<Pool> pool_;
};

}  // namespace cw
