/*
 * Hands out a newly made, stopped thread for each request and records it in the live list.
 * Returning a thread waits for its end, then removes the list's reference.
 */
#include "tcp/CwThreadMgrDefault.h"

#include <algorithm>

#include "support/CwGlobal.h"

namespace cw {

std::shared_ptr<TCwThread> TCwThreadMgrDefault::AcquireThread() {
  std::shared_ptr<TCwThread> thread = MakeThread();
  std::scoped_lock guard(liveThreadsLock_);
  liveThreads_.push_back(thread);
  return thread;
}

void TCwThreadMgrDefault::ReturnThread(TCwThread& thread) {
  // On the thread being returned the wait is skipped, since a thread cannot wait for its own end.
  if (!IsCurrentThread(thread.ThreadId())) thread.TerminateAndWait();
  std::shared_ptr<TCwThread> released;
  {
    std::scoped_lock guard(liveThreadsLock_);
    auto found = std::find_if(liveThreads_.begin(), liveThreads_.end(),
                              [&](const auto& live) { return live.get() == &thread; });
    // A thread not in the list, for example one returned twice, is left untouched.
    if (found == liveThreads_.end()) return;
    released = std::move(*found);
    liveThreads_.erase(found);
  }
  // Dropped outside the lock: releasing a never-started thread joins it.
}

}  // namespace cw
