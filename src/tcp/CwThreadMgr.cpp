/*
 * Makes threads from the configured kind and counts the threads handed out, reading the live list
 * under its lock.
 */
#include "tcp/CwThreadMgr.h"

#include "support/CwException.h"

namespace cw {

std::shared_ptr<TCwThread> TCwThreadMgr::MakeThread() {
  if (!threadKind_) throw ECwThreadClassNotSpecified();
  return threadKind_();
}

std::size_t TCwThreadMgr::LiveThreadCount() const {
  std::scoped_lock guard(liveThreadsLock_);
  return liveThreads_.size();
}

}  // namespace cw
