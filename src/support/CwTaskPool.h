#pragma once

// Threads that run pieces of work handed to them, for work that may block
// (a request's handlers) and must not hold the thread that handed it over.
// A thread starts when work comes and every thread is busy, up to
// MaxThreads; beyond that, work waits in order. Threads are kept until Stop,
// which lets the work already handed over run to its end.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace cw {

class TCwTaskPool {
 public:
  explicit TCwTaskPool(std::size_t maxThreads);
  TCwTaskPool(const TCwTaskPool&) = delete;
  TCwTaskPool& operator=(const TCwTaskPool&) = delete;
  ~TCwTaskPool();

  // Any thread. False once stopped (the work is dropped). Work must not
  // raise: what it raises is dropped.
  bool Submit(std::function<void()> work);
  // Runs the work handed over, then ends the threads; not from a pool
  // thread.
  void Stop();
  std::size_t ThreadCount() const;

 private:
  void Run(std::stop_token stop);

  const std::size_t maxThreads_;
  mutable std::mutex lock_;
  std::condition_variable_any wake_;
  std::deque<std::function<void()>> waiting_;
  std::vector<std::jthread> threads_;
  std::size_t idle_ = 0;
  bool stopped_ = false;
};

}  // namespace cw
