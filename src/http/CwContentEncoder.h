#pragma once

// Streaming compressors as body transforms (see http/CwResponseFilter.h),
// with the system's zlib (gzip), libbrotli and libzstd. LengthChange() is
// Unknown: Write compresses and passes output to `next`; Finish ends the
// stream.
//
// Output is collected into blocks of EncoderBlockSize before it is written
// to `next`, so that a socket sees few large writes (Finish writes whatever
// remains). Nothing is allocated for the codec until the first non-empty
// Write or Finish: a filter may make an encoder only to look at the head.
//
// The first EncoderHoldSize bytes of a body are held back before the codec
// starts. A body that ends within them is compressed knowing its size, so
// a small file gets a window (and zstd its tables) to match instead of the
// full ones, which for zstd are megabytes to allocate and clear.
//
// Every byte the libraries allocate goes through the encoder's account: a
// codec whose state grows past the memory limit fails the stream with
// ECwContentEncoderError after the step that grew it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/CwContentCoding.h"
#include "http/CwResponseFilter.h"

namespace cw {

namespace detail {

class TCwCodec;

// What a codec's library holds, counted through the allocation functions
// each library lets its user give. The limit is checked between steps, not
// by refusing an allocation: libbrotli ends the process when one fails.
class TCwCodecMemory {
 public:
  explicit TCwCodecMemory(std::size_t limit) noexcept : limit_(limit) {}
  TCwCodecMemory(const TCwCodecMemory&) = delete;
  TCwCodecMemory& operator=(const TCwCodecMemory&) = delete;

  void* Allocate(std::size_t size) noexcept;
  void Free(void* address) noexcept;

  std::size_t Peak() const noexcept { return peak_; }
  bool OverLimit() const noexcept { return peak_ > limit_; }

 private:
  std::size_t limit_;
  std::size_t current_ = 0;
  std::size_t peak_ = 0;
};

}  // namespace detail

// Levels on each library's own scale: the best ratio whose compression of
// a 1 MiB minified script took at most 45 ms of CPU on the development
// machine, so that the first request for it, the rest of it included,
// stays under 50 ms (bench/bench_compress.cpp; bench/results/compress-*.md).
// Brotli 4 took 46 to 60 ms, zstd 7 36 to 49 ms, gzip 5 49 to 57 ms.
inline constexpr int BrotliLevel = 3;
inline constexpr int ZstdLevel = 6;
inline constexpr int GzipLevel = 4;

// Windows, as powers of two. On a 3.3 MiB unminified script, larger ones
// gained under 0.1 % at the chosen levels, while each doubling costs state:
// brotli's 1 MiB window takes 2.8 MiB of it, zstd's 2 MiB window 5.7 MiB.
inline constexpr int BrotliWindowLog = 20;
inline constexpr int ZstdWindowLog = 21;
// Browsers refuse zstd windows over 8 MiB in HTTP: no zstd encoder takes
// a larger one.
inline constexpr int ZstdMaxWindowLog = 23;
// Deflate's largest window (32 KiB); the state is 256 KiB with it.
inline constexpr int GzipWindowLog = 15;

// How a stream is compressed. A body known to be shorter than the window
// gets one to fit it.
struct TCwEncoderSettings {
  int Level = 0;
  int WindowLog = 0;
};

// The chosen level and window of a coding; zeros for identity.
TCwEncoderSettings DefaultEncoderSettings(TCwContentCoding coding);

inline constexpr std::size_t EncoderBlockSize = 16 * 1024;
inline constexpr std::size_t EncoderHoldSize = 64 * 1024;

// The most a codec's state may hold at once: several times what the
// chosen settings need (see PeakMemory), so that only a library asking for
// far more than it did when they were chosen is stopped.
inline constexpr std::size_t EncoderMemoryLimit = 32 * 1024 * 1024;

class TCwContentEncoder final : public TCwBodyTransform {
 public:
  // `memoryLimit` bounds the codec's state; a zstd window is cut to
  // ZstdMaxWindowLog. Identity is not an encoder: it raises
  // std::invalid_argument.
  TCwContentEncoder(TCwContentCoding coding, TCwEncoderSettings settings,
                    std::size_t memoryLimit = EncoderMemoryLimit);
  ~TCwContentEncoder() override;

  TCwLengthChange LengthChange() const override { return TCwLengthChange::Unknown; }
  // A failure of the codec raises ECwContentEncoderError; one of `next`
  // passes through. After Finish, or after either raised, both raise
  // ECwContentEncoderError: the stream cannot go on.
  void Write(std::string_view bytes, TCwByteSink& next) override;
  void Finish(TCwByteSink& next) override;

  // The most the libraries' state has held at once, in bytes (the held
  // input and the output block come on top). Finish frees the state.
  std::size_t PeakMemory() const noexcept;

 private:
  void Start(std::optional<std::size_t> knownLength);
  void Compress(std::string_view input, bool end, TCwByteSink& next);
  void EmitBlock(TCwByteSink& next);
  void CheckMemory() const;
  // Frees the codec and the buffers; nothing more is taken.
  void End() noexcept;

  TCwContentCoding coding_;
  TCwEncoderSettings settings_;
  detail::TCwCodecMemory memory_;
  std::unique_ptr<detail::TCwCodec> codec_;
  std::string held_;
  std::string block_;
  std::size_t filled_ = 0;
  bool finished_ = false;
};

// An encoder with the coding's chosen settings; none for identity.
std::unique_ptr<TCwBodyTransform> MakeContentEncoder(TCwContentCoding coding);

}  // namespace cw
