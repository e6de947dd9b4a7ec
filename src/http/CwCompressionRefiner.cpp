#include "http/CwCompressionRefiner.h"

#include <exception>

namespace cw {

namespace {

// Keeps what the encoder writes.
class StringSink final : public TCwByteSink {
 public:
  std::size_t Write(std::string_view bytes) override {
    bytes_.append(bytes);
    return bytes.size();
  }
  std::int64_t SendFile(TCwFileStream&, std::int64_t, std::int64_t) override { return 0; }
  void Flush() override {}
  std::string Take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

// Pieces small enough that a stop waits for one at most.
constexpr std::size_t PieceSize = 64 * 1024;

}  // namespace

TCwEncoderSettings RefinedEncoderSettings(TCwContentCoding coding) {
  TCwEncoderSettings settings = DefaultEncoderSettings(coding);
  switch (coding) {
    case TCwContentCoding::Brotli:
      settings.Level = 8;
      break;
    case TCwContentCoding::Zstd:
      settings.Level = 11;
      break;
    case TCwContentCoding::Gzip:
      settings.Level = 9;
      break;
    case TCwContentCoding::Identity:
      break;
  }
  return settings;
}

TCwCompressionRefiner::~TCwCompressionRefiner() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void TCwCompressionRefiner::Refine(std::string key, TCwContentCoding coding, std::string body) {
  {
    const std::scoped_lock guard(lock_);
    if (pendingBytes_ + body.size() > MaxPendingBytes) return;
    pendingBytes_ += body.size();
    jobs_.push_back({std::move(key), coding, std::move(body)});
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  wake_.notify_one();
}

void TCwCompressionRefiner::WaitIdle() {
  std::unique_lock guard(lock_);
  idle_.wait(guard, [this] { return jobs_.empty() && !busy_; });
}

void TCwCompressionRefiner::Run(std::stop_token stop) {
  for (;;) {
    Job job;
    {
      std::unique_lock guard(lock_);
      busy_ = false;
      if (jobs_.empty()) idle_.notify_all();
      if (!wake_.wait(guard, stop, [this] { return !jobs_.empty(); })) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      pendingBytes_ -= job.Body.size();
      busy_ = true;
    }
    std::string refined = Compress(job, stop);
    if (stop.stop_requested()) return;
    if (!refined.empty()) cache_.Insert(job.Key, std::move(refined));
  }
}

std::string TCwCompressionRefiner::Compress(const Job& job, const std::stop_token& stop) {
  try {
    TCwContentEncoder encoder(job.Coding, RefinedEncoderSettings(job.Coding));
    StringSink out;
    const std::string_view body = job.Body;
    for (std::size_t at = 0; at < body.size(); at += PieceSize) {
      if (stop.stop_requested()) return {};
      encoder.Write(body.substr(at, PieceSize), out);
    }
    encoder.Finish(out);
    return out.Take();
  } catch (const std::exception&) {
    // The quick compression stays in the cache.
    return {};
  }
}

}  // namespace cw
