#pragma once

// Thread managers hand out the threads that serve connections and take them
// back. ThreadKind is the "class" of the threads a manager makes: a factory
// that returns a new thread made stopped.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "tcp/CwBaseComponent.h"
#include "tcp/CwThread.h"

namespace cw {

using TCwThreadKind = std::function<std::shared_ptr<TCwThread>()>;

template <typename T>
TCwThreadKind ThreadKindOf() {
  return [] { return TCwThread::Make<T>(true); };
}

class TCwThreadMgr : public TCwBaseComponent {
 public:
  TCwThreadMgr() = default;

  const TCwThreadKind& ThreadKind() const noexcept { return threadKind_; }
  void SetThreadKind(TCwThreadKind kind) { threadKind_ = std::move(kind); }

  // A new thread of ThreadKind, made stopped. Raises
  // ECwThreadClassNotSpecified without a kind.
  virtual std::shared_ptr<TCwThread> MakeThread();
  virtual std::shared_ptr<TCwThread> AcquireThread() = 0;
  virtual void ReturnThread(TCwThread& thread) = 0;
  // Ends the threads a manager keeps for later; the server calls it when it
  // stops. Threads handed out are left alone.
  virtual void TerminateThreads() {}

  // Threads handed out and not yet returned.
  virtual std::size_t LiveThreadCount() const;

 protected:
  // Threads handed out and not yet returned. The list keeps a reference so
  // that a thread acquired but never started can still be returned.
  std::vector<std::shared_ptr<TCwThread>> liveThreads_;
  mutable std::mutex liveThreadsLock_;

 private:
  TCwThreadKind threadKind_;
};

}  // namespace cw
