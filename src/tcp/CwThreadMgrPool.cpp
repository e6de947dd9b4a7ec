#include "tcp/CwThreadMgrPool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "support/CwGlobal.h"

namespace cw {

namespace {

struct Entry {
  std::shared_ptr<TCwThread> thread;
  // The round of TerminateThreads the thread was handed out in; a thread
  // from an earlier round ends instead of parking.
  std::uint64_t round = 0;
};

using Entries = std::vector<Entry>;

Entries::iterator Find(Entries& entries, const TCwThread& thread) {
  return std::find_if(entries.begin(), entries.end(),
                      [&](const Entry& entry) { return entry.thread.get() == &thread; });
}

}  // namespace

class TCwThreadMgrPool::Pool : public TCwThreadPark {
 public:
  bool Park(TCwThread& thread) override {
    {
      std::scoped_lock guard(lock_);
      auto live = Find(live_, thread);
      if (live == live_.end()) return false;
      if (closed_ || live->round != round_ || thread.Terminated()) {
        live_.erase(live);
        return false;
      }
      idle_.push_back(std::move(*live));
      live_.erase(live);
    }
    idleChanged_.notify_all();
    auto limit = std::chrono::milliseconds(idleTimeMs_.load());
    for (;;) {
      if (thread.WaitToRunAgain(limit)) return true;
      std::scoped_lock guard(lock_);
      auto idle = Find(idle_, thread);
      if (idle != idle_.end()) {
        // Nobody wanted it in time (or it was told to end while idle).
        idle_.erase(idle);
        return false;
      }
      if (thread.Terminated()) return false;
      // Handed out as the wait ended: its start is on its way.
      limit = std::chrono::milliseconds(-1);
    }
  }

  void Leave(TCwThread& thread) noexcept override {
    std::vector<std::shared_ptr<TCwThread>> released;
    std::scoped_lock guard(lock_);
    for (Entries* entries : {&live_, &idle_}) {
      auto found = Find(*entries, thread);
      if (found == entries->end()) continue;
      released.push_back(std::move(found->thread));
      entries->erase(found);
    }
    // The references go after the lock, and the body's own keeps the object
    // alive until it returns.
  }

  std::shared_ptr<TCwThread> TakeIdle() {
    std::scoped_lock guard(lock_);
    if (idle_.empty()) return nullptr;
    // The most recently parked thread: its stack is the likeliest to be warm.
    Entry entry = std::move(idle_.back());
    idle_.pop_back();
    entry.round = round_;
    std::shared_ptr<TCwThread> thread = entry.thread;
    live_.push_back(std::move(entry));
    return thread;
  }

  void AddLive(std::shared_ptr<TCwThread> thread) {
    std::scoped_lock guard(lock_);
    live_.push_back(Entry{std::move(thread), round_});
  }

  void Forget(const TCwThread& thread) {
    std::shared_ptr<TCwThread> released;
    std::scoped_lock guard(lock_);
    auto found = Find(live_, thread);
    if (found == live_.end()) return;
    released = std::move(found->thread);
    live_.erase(found);
  }

  // The idle threads, out of the pool; with close, no thread parks again.
  std::vector<std::shared_ptr<TCwThread>> TakeAllIdle(bool close) {
    std::scoped_lock guard(lock_);
    ++round_;
    if (close) closed_ = true;
    std::vector<std::shared_ptr<TCwThread>> threads;
    for (Entry& entry : idle_) threads.push_back(std::move(entry.thread));
    idle_.clear();
    return threads;
  }

  std::size_t LiveCount() const {
    std::scoped_lock guard(lock_);
    return live_.size();
  }
  std::size_t IdleCount() const {
    std::scoped_lock guard(lock_);
    return idle_.size();
  }
  bool WaitForIdle(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock guard(lock_);
    return idleChanged_.wait_for(guard, limit, [&] { return idle_.size() >= count; });
  }

  std::atomic<std::int32_t> idleTimeMs_{DefaultIdleTimeMs};

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable idleChanged_;
  Entries live_;
  Entries idle_;
  std::uint64_t round_ = 0;
  bool closed_ = false;
};

namespace {

void EndAll(const std::vector<std::shared_ptr<TCwThread>>& threads) {
  // Wake them all first, so that they end side by side.
  for (const auto& thread : threads) thread->Terminate();
  for (const auto& thread : threads) thread->TerminateAndWait();
}

}  // namespace

TCwThreadMgrPool::TCwThreadMgrPool() : pool_(std::make_shared<Pool>()) {}

TCwThreadMgrPool::~TCwThreadMgrPool() {
  EndAll(pool_->TakeAllIdle(true));
}

std::int32_t TCwThreadMgrPool::IdleTimeMs() const noexcept {
  return pool_->idleTimeMs_.load();
}

void TCwThreadMgrPool::SetIdleTimeMs(std::int32_t ms) noexcept {
  pool_->idleTimeMs_.store(std::max(ms, 0));
}

std::shared_ptr<TCwThread> TCwThreadMgrPool::AcquireThread() {
  if (std::shared_ptr<TCwThread> thread = pool_->TakeIdle()) return thread;
  std::shared_ptr<TCwThread> thread = MakeThread();
  thread->SetPark(pool_);
  pool_->AddLive(thread);
  return thread;
}

void TCwThreadMgrPool::ReturnThread(TCwThread& thread) {
  if (IsCurrentThread(thread.ThreadId())) return;
  thread.TerminateAndWait();
  pool_->Forget(thread);
}

void TCwThreadMgrPool::TerminateThreads() {
  EndAll(pool_->TakeAllIdle(false));
}

std::size_t TCwThreadMgrPool::LiveThreadCount() const {
  return pool_->LiveCount();
}

std::size_t TCwThreadMgrPool::IdleThreadCount() const {
  return pool_->IdleCount();
}

bool TCwThreadMgrPool::WaitForIdleThreads(std::size_t count,
                                          std::chrono::milliseconds limit) const {
  return pool_->WaitForIdle(count, limit);
}

}  // namespace cw
