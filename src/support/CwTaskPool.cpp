#include "support/CwTaskPool.h"

#include <algorithm>
#include <utility>

namespace cw {

TCwTaskPool::TCwTaskPool(std::size_t maxThreads)
    : maxThreads_(std::max<std::size_t>(maxThreads, 1)) {}

TCwTaskPool::~TCwTaskPool() {
  Stop();
}

bool TCwTaskPool::Submit(std::function<void()> work) {
  std::unique_lock guard(lock_);
  if (stopped_) return false;
  waiting_.push_back(std::move(work));
  // Work waits for a thread only when the ceiling is reached: the work
  // before it may be blocked for a long time.
  if (idle_ < waiting_.size() && threads_.size() < maxThreads_) {
    try {
      threads_.emplace_back([this](std::stop_token stop) { Run(std::move(stop)); });
      return true;
    } catch (...) {
      // No thread now: the work waits for one that frees up.
    }
  }
  guard.unlock();
  wake_.notify_one();
  return true;
}

void TCwTaskPool::Run(std::stop_token stop) {
  std::unique_lock guard(lock_);
  for (;;) {
    ++idle_;
    wake_.wait(guard, stop, [&] { return !waiting_.empty(); });
    --idle_;
    // A stop lets the work that waits run first: its owner may be waiting
    // for it to end.
    if (waiting_.empty()) return;
    std::function<void()> work = std::move(waiting_.front());
    waiting_.pop_front();
    guard.unlock();
    try {
      work();
    } catch (...) {
      // Nothing escapes a pool thread.
    }
    // Whatever the work held goes before the lock is taken again.
    work = nullptr;
    guard.lock();
  }
}

void TCwTaskPool::Stop() {
  std::vector<std::jthread> threads;
  {
    std::scoped_lock guard(lock_);
    stopped_ = true;
    threads.swap(threads_);
  }
  for (std::jthread& thread : threads) thread.request_stop();
  wake_.notify_all();
  threads.clear();
  // Work that came while no thread was left (none could start) goes.
  std::deque<std::function<void()>> left;
  {
    std::scoped_lock guard(lock_);
    left.swap(waiting_);
  }
}

std::size_t TCwTaskPool::ThreadCount() const {
  std::scoped_lock guard(lock_);
  return threads_.size();
}

}  // namespace cw
