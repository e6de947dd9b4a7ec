#include "tcp/CwThread.h"

namespace cw {

TCwThread::~TCwThread() {
  {
    std::scoped_lock guard(gate_->lock);
    if (!gate_->resumed) gate_->cancelled = true;
  }
  gate_->changed.notify_all();
  if (!thread_.joinable()) return;
  // The last reference is often dropped by the body itself on its way out:
  // a thread cannot join itself, and it is about to end anyway.
  if (IsCurrentThread(thread_.get_id()))
    thread_.detach();
  else
    thread_.join();
}

void TCwThread::Launch(bool createStopped) {
  stoppedFlag_.store(createStopped);
  thread_ = std::thread([gate = gate_] {
    std::shared_ptr<TCwThread> self;
    {
      std::unique_lock guard(gate->lock);
      gate->changed.wait(guard, [&] { return gate->resumed || gate->cancelled; });
      if (gate->cancelled) return;
      self = std::move(gate->self);
    }
    self->Body();
  });
  if (!createStopped) Resume();
}

void TCwThread::Resume() {
  {
    std::scoped_lock guard(gate_->lock);
    if (gate_->resumed || gate_->cancelled) return;
    gate_->self = shared_from_this();
    gate_->resumed = true;
  }
  gate_->changed.notify_all();
}

void TCwThread::StartRunning() {
  if (!IsStopped()) return;
  stoppedFlag_.store(false);
  Resume();
}

void TCwThread::StopRunning() {
  if (IsStopped()) return;
  terminated_.store(true);
  stoppedFlag_.store(true);
}

void TCwThread::TerminateAndWait() {
  const std::shared_ptr<TCwThread> keep = weak_from_this().lock();
  terminated_.store(true);
  stoppedFlag_.store(true);
  {
    std::scoped_lock guard(gate_->lock);
    if (!gate_->resumed) return;
  }
  if (IsCurrentThread(thread_.get_id())) return;
  std::unique_lock guard(doneLock_);
  doneChanged_.wait(guard, [&] { return done_; });
}

bool TCwThread::SetPriority(TCwThreadPriority priority) noexcept {
  if (!thread_.joinable()) return false;
  return SetThreadPriorityOf(thread_.native_handle(), priority);
}

void TCwThread::Body() noexcept {
  try {
    while (!terminated_.load()) {
      try {
        BeforeRunning();
        while (!IsStopped()) RunStep();
      } catch (...) {
        AfterRunning();
        throw;
      }
      AfterRunning();
    }
  } catch (...) {
    // Nothing escapes a thread: an exception in any step ends it quietly.
    terminated_.store(true);
  }
  {
    std::scoped_lock guard(doneLock_);
    done_ = true;
  }
  doneChanged_.notify_all();
}

}  // namespace cw
