#pragma once

// Waits with a deadline for tests. A fault that makes a thread stall must
// fail its test with the name of what never came, not hang the program
// until the test runner's timeout kills it without a word. A wait that gave
// up leaves a thread behind that still uses the test's locals: unwinding
// past it would join it (and hang after all) or free what it uses, so the
// program ends right there, after saying which test waited for what.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace cw::test {

// Far beyond what any step of a test takes, even under a sanitizer on a
// loaded machine.
inline constexpr std::chrono::seconds WaitLimit{60};

[[noreturn]] inline void GiveUpWaiting(std::string_view what) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::fprintf(stderr, "\n%s.%s: gave up after %lld s waiting for %.*s\n",
               test != nullptr ? test->test_suite_name() : "(no test)",
               test != nullptr ? test->name() : "", static_cast<long long>(WaitLimit.count()),
               static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

// The predicate under the lock, waited for on the variable.
template <typename Predicate>
void WaitFor(std::condition_variable& changed, std::unique_lock<std::mutex>& guard, Predicate done,
             std::string_view what) {
  if (!changed.wait_for(guard, WaitLimit, std::move(done))) GiveUpWaiting(what);
}

template <typename T>
void WaitFor(const std::future<T>& future, std::string_view what) {
  if (future.wait_for(WaitLimit) != std::future_status::ready) GiveUpWaiting(what);
}
template <typename T>
void WaitFor(const std::shared_future<T>& future, std::string_view what) {
  if (future.wait_for(WaitLimit) != std::future_status::ready) GiveUpWaiting(what);
}
// The future's value, once it is there.
template <typename T>
T GetWithin(std::future<T>& future, std::string_view what) {
  WaitFor(future, what);
  return future.get();
}

// std::latch has no wait with a deadline; every wait on this one has.
class Latch {
 public:
  explicit Latch(std::ptrdiff_t count) : count_(count) {}
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  void CountDown(std::ptrdiff_t n = 1) {
    std::scoped_lock guard(lock_);
    count_ -= n;
    if (count_ <= 0) reached_.notify_all();
  }
  bool IsReached() const {
    std::scoped_lock guard(lock_);
    return count_ <= 0;
  }
  void Wait(std::string_view what) const {
    std::unique_lock guard(lock_);
    if (!reached_.wait_for(guard, WaitLimit, [this] { return count_ <= 0; })) GiveUpWaiting(what);
  }
  void ArriveAndWait(std::string_view what) {
    CountDown();
    Wait(what);
  }

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable reached_;
  std::ptrdiff_t count_;
};

// A std::thread whose join has a deadline: one that never ends (a read that
// is never answered, a lost wake-up) fails its test instead of hanging it.
// Joined on destruction if not before.
class Thread {
 public:
  template <typename Body>
  explicit Thread(Body body, std::string_view what = "a test thread to end")
      : what_(what), thread_([this, body = std::move(body)]() mutable {
          body();
          ended_.set_value();
        }) {}
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() {
    if (thread_.joinable()) Join();
  }

  std::thread::id Id() const { return thread_.get_id(); }
  void Join() {
    WaitFor(end_, what_);
    thread_.join();
  }

 private:
  std::string what_;
  std::promise<void> ended_;
  std::future<void> end_ = ended_.get_future();
  std::thread thread_;
};

}  // namespace cw::test
