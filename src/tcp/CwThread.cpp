#include "tcp/CwThread.h"

namespace cw {

TCwThread::~TCwThread() {
  {
    std::scoped_lock guard(gate_->lock);
    if (!gate_->started) gate_->cancelled = true;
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
      gate->changed.wait(guard, [&] { return gate->runRequested || gate->cancelled; });
      if (gate->cancelled) return;
      gate->runRequested = false;
      self = std::move(gate->self);
    }
    self->Body();
  });
  if (!createStopped) Resume();
}

void TCwThread::Resume() {
  {
    std::scoped_lock guard(gate_->lock);
    if (gate_->cancelled) return;
    if (!gate_->started) {
      gate_->self = shared_from_this();
      gate_->started = true;
    }
    gate_->runRequested = true;
  }
  gate_->changed.notify_all();
}

void TCwThread::WakeGate() noexcept {
  // Taking the lock orders the flag written before it with a waiter's check
  // of it, so the wake-up cannot fall between the check and the wait.
  { std::scoped_lock guard(gate_->lock); }
  gate_->changed.notify_all();
}

void TCwThread::StartRunning() {
  if (!IsStopped()) return;
  stoppedFlag_.store(false);
  Resume();
}

void TCwThread::StopRunning() {
  if (IsStopped()) return;
  if (!park_) terminated_.store(true);
  stoppedFlag_.store(true);
}

void TCwThread::Terminate() noexcept {
  terminated_.store(true);
  WakeGate();
}

bool TCwThread::WaitToRunAgain(std::chrono::milliseconds limit) {
  std::unique_lock guard(gate_->lock);
  auto ready = [&] { return gate_->runRequested || terminated_.load(); };
  if (limit.count() < 0)
    gate_->changed.wait(guard, ready);
  else
    gate_->changed.wait_for(guard, limit, ready);
  if (!gate_->runRequested) return false;
  gate_->runRequested = false;
  return true;
}

void TCwThread::TerminateAndWait() {
  const std::shared_ptr<TCwThread> keep = weak_from_this().lock();
  terminated_.store(true);
  stoppedFlag_.store(true);
  {
    std::scoped_lock guard(gate_->lock);
    if (!gate_->started) return;
  }
  gate_->changed.notify_all();
  if (IsCurrentThread(thread_.get_id())) return;
  std::unique_lock guard(doneLock_);
  doneChanged_.wait(guard, [&] { return done_; });
}

bool TCwThread::SetPriority(TCwThreadPriority priority) noexcept {
  if (!thread_.joinable()) return false;
  return SetThreadPriorityOf(thread_.native_handle(), priority);
}

bool TCwThread::RunOnce() {
  bool failed = false;
  try {
    BeforeRunning();
    while (!IsStopped()) RunStep();
  } catch (...) {
    failed = true;
  }
  AfterRunning();
  // An exception ends a thread of its own; a pooled thread has cleaned up
  // in its after-hook and can serve again.
  return !failed || park_ != nullptr;
}

void TCwThread::Body() noexcept {
  try {
    bool run = !terminated_.load();
    while (run) {
      if (!RunOnce() || terminated_.load() || !park_) break;
      // However the run ended, the thread is stopped now, so that the next
      // StartRunning finds it so.
      stoppedFlag_.store(true);
      if (TakeNextWork()) {
        // Runs even when terminated meanwhile: the run's after-hook is what
        // lets go of the work it took.
        stoppedFlag_.store(false);
        continue;
      }
      run = park_->Park(*this);
    }
  } catch (...) {
    // Nothing escapes a thread: an exception in the after-hook or the park
    // ends it quietly.
  }
  terminated_.store(true);
  if (park_) park_->Leave(*this);
  {
    std::scoped_lock guard(doneLock_);
    done_ = true;
  }
  doneChanged_.notify_all();
}

}  // namespace cw
