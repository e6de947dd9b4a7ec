#pragma once

// Compresses again, at levels too slow for a request, the bodies whose
// quick compression went into the cache, and puts the smaller result in its
// place: the first answer for a file comes at once, the next ones are
// smaller. One thread, started by the first body, works through a queue
// bounded by bytes; a body that would pass the bound is not refined.
//
// The refined bytes keep the entry's tag: they decode to the same body, and
// a coded answer is never sent in ranges, so no client joins pieces of the
// two.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "http/CwCompressedCache.h"
#include "http/CwContentCoding.h"
#include "http/CwContentEncoder.h"

namespace cw {

// The slower levels, each with its state within EncoderMemoryLimit: on the
// 1 MiB sample script brotli 8 gives 297,513 bytes (3 gave 343,646), zstd
// 11 301,997 (6 gave 313,189), gzip 9 333,532 (4 gave 350,074); each took
// a few hundred milliseconds (bench/results/compress-*.md).
TCwEncoderSettings RefinedEncoderSettings(TCwContentCoding coding);

class TCwCompressionRefiner {
 public:
  static constexpr std::size_t MaxPendingBytes = 32 * 1024 * 1024;

  // The cache is not owned and must outlive the refiner.
  explicit TCwCompressionRefiner(TCwCompressedCache& cache) : cache_(cache) {}
  TCwCompressionRefiner(const TCwCompressionRefiner&) = delete;
  TCwCompressionRefiner& operator=(const TCwCompressionRefiner&) = delete;
  // Stops between two pieces of the body at hand; what is queued is dropped.
  ~TCwCompressionRefiner();

  // Queues the body, whose quick compression the cache holds under the key.
  void Refine(std::string key, TCwContentCoding coding, std::string body);
  // Returns once nothing is queued or being refined.
  void WaitIdle();

 private:
  struct Job {
    std::string Key;
    TCwContentCoding Coding;
    std::string Body;
  };

  void Run(std::stop_token stop);
  // The refined bytes; empty when the stop came first or the codec failed.
  static std::string Compress(const Job& job, const std::stop_token& stop);

  TCwCompressedCache& cache_;
  std::mutex lock_;
  std::condition_variable_any wake_;
  std::condition_variable idle_;
  std::deque<Job> jobs_;
  std::size_t pendingBytes_ = 0;
  bool busy_ = false;
  // Last: stopped and joined before the state above goes.
  std::jthread thread_;
};

}  // namespace cw
