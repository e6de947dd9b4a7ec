#include "http/CwHTTPSessionCleanerThread.h"

namespace cw {

void TCwHTTPSessionCleanerThread::TerminateAndWait() {
  // The stop mark goes first, so the woken step sweeps everything and the
  // loop ends instead of pausing again.
  StopRunning();
  {
    std::scoped_lock guard(wakeLock_);
    woken_ = true;
  }
  wakeChanged_.notify_all();
  TCwThread::TerminateAndWait();
}

void TCwHTTPSessionCleanerThread::RunStep() {
  {
    std::unique_lock guard(wakeLock_);
    wakeChanged_.wait_for(guard, SweepInterval, [this] { return woken_; });
  }
  sessionList_.SweepSessions(IsStopped());
}

void TCwHTTPSessionCleanerThread::AfterRunning() {
  sessionList_.SweepSessions(true);
}

}  // namespace cw
