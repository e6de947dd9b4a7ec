#pragma once

// The thread that ends idle sessions: once a second it sweeps the list for
// stale sessions, and when it is stopped it ends every session itself.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "http/CwHTTPSession.h"
#include "tcp/CwThread.h"

namespace cw {

class TCwHTTPSessionCleanerThread : public TCwThread {
 public:
  static constexpr std::chrono::milliseconds SweepInterval{1000};

  // Made through TCwThread::Make; the list must outlive the thread's body.
  explicit TCwHTTPSessionCleanerThread(TCwHTTPSessionList& sessionList)
      : sessionList_(sessionList) {}

  // Also cuts the current pause short, so a stop need not wait for it.
  void TerminateAndWait() override;

 protected:
  void RunStep() override;
  void AfterRunning() override;

 private:
  TCwHTTPSessionList& sessionList_;
  std::mutex wakeLock_;
  std::condition_variable wakeChanged_;
  bool woken_ = false;
};

}  // namespace cw
