#include "http/CwContentEncoder.h"

#include <brotli/encode.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#define ZLIB_CONST
#include <zlib.h>
// For ZSTD_createCCtx_advanced, the one way to give zstd our allocation
// functions; Debian's shared library exports it.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "support/CwException.h"
#include "support/CwResourceStrings.h"

// Memory of each codec's state with the chosen settings, as PeakMemory
// reports it (bench/bench_compress.cpp prints it per level and window); it
// stays the same from a 1 MiB body to a 64 MiB one:
//   brotli 3, 1 MiB window:                      2.8 MiB
//   zstd 6, 2 MiB window:                        5.7 MiB
//   gzip 4, 32 KiB window, memory level 8:       0.26 MiB
// A body that ends within EncoderHoldSize takes a fraction of that.

namespace cw {

namespace detail {

namespace {

// Room in front of each block for its size, which the libraries' free
// functions do not pass back; a multiple of the strictest alignment, so the
// block after it keeps malloc's.
constexpr std::size_t SizeHeader = alignof(std::max_align_t);
static_assert(SizeHeader >= sizeof(std::size_t));

}  // namespace

void* TCwCodecMemory::Allocate(std::size_t size) noexcept {
  if (size > std::numeric_limits<std::size_t>::max() - SizeHeader) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(SizeHeader + size));
  if (block == nullptr) return nullptr;
  *reinterpret_cast<std::size_t*>(block) = size;
  current_ += size;
  peak_ = std::max(peak_, current_);
  return block + SizeHeader;
}

void TCwCodecMemory::Free(void* address) noexcept {
  if (address == nullptr) return;
  auto* block = static_cast<unsigned char*>(address) - SizeHeader;
  current_ -= *reinterpret_cast<std::size_t*>(block);
  std::free(block);
}

// The input still to compress and the room left in the output block; a
// step moves both.
struct TCwCodecBuffers {
  const std::uint8_t* In;
  std::size_t InLeft;
  std::uint8_t* Out;
  std::size_t OutLeft;
};

class TCwCodec {
 public:
  explicit TCwCodec(TCwContentCoding coding) : coding_(coding) {}
  TCwCodec(const TCwCodec&) = delete;
  TCwCodec& operator=(const TCwCodec&) = delete;
  virtual ~TCwCodec() = default;

  // Compresses some input into the output; with `end`, also ends the
  // stream. True once the stream has ended and all of it has been given.
  virtual bool Step(TCwCodecBuffers& buffers, bool end) = 0;

 protected:
  [[noreturn]] void Fail(std::string_view libraryReason) const {
    throw ECwContentEncoderError(ContentCodingToken(coding_), libraryReason);
  }

 private:
  TCwContentCoding coding_;
};

}  // namespace detail

namespace {

using detail::TCwCodec;
using detail::TCwCodecBuffers;
using detail::TCwCodecMemory;

// The smallest window of at least `length` bytes between the bounds, as a
// power of two.
int FittedWindowLog(std::size_t length, int smallest, int largest) {
  int log = smallest;
  while (log < largest && (std::size_t{1} << log) < length) ++log;
  return log;
}

class TCwGzipCodec final : public TCwCodec {
 public:
  TCwGzipCodec(int level, int windowLog, TCwCodecMemory& memory)
      : TCwCodec(TCwContentCoding::Gzip) {
    stream_.zalloc = [](voidpf opaque, uInt items, uInt size) -> voidpf {
      return static_cast<TCwCodecMemory*>(opaque)->Allocate(std::size_t{items} * size);
    };
    stream_.zfree = [](voidpf opaque, voidpf address) {
      static_cast<TCwCodecMemory*>(opaque)->Free(address);
    };
    stream_.opaque = &memory;
    // 16 more window bits ask for the gzip wrapper. The memory level sizes
    // the hash table and the symbol buffer, 64 KiB each at zlib's default
    // of 8 for the largest window; a small window gets them to match.
    const int memoryLevel = std::clamp(windowLog - 7, 1, 8);
    const int result =
        deflateInit2(&stream_, level, Z_DEFLATED, windowLog + 16, memoryLevel, Z_DEFAULT_STRATEGY);
    // A failed start frees what it took.
    if (result != Z_OK) Fail(zError(result));
  }
  ~TCwGzipCodec() override { deflateEnd(&stream_); }

  bool Step(TCwCodecBuffers& buffers, bool end) override {
    // zlib counts in 32 bits.
    constexpr std::size_t Most = std::numeric_limits<uInt>::max();
    const auto in = static_cast<uInt>(std::min(buffers.InLeft, Most));
    const auto out = static_cast<uInt>(std::min(buffers.OutLeft, Most));
    stream_.next_in = buffers.In;
    stream_.avail_in = in;
    stream_.next_out = buffers.Out;
    stream_.avail_out = out;
    const int result = deflate(&stream_, end ? Z_FINISH : Z_NO_FLUSH);
    buffers.In += in - stream_.avail_in;
    buffers.InLeft -= in - stream_.avail_in;
    buffers.Out += out - stream_.avail_out;
    buffers.OutLeft -= out - stream_.avail_out;
    if (result == Z_STREAM_END) return true;
    // Z_BUF_ERROR only says that this step could do nothing.
    if (result != Z_OK && result != Z_BUF_ERROR)
      Fail(stream_.msg != nullptr ? stream_.msg : zError(result));
    return false;
  }

 private:
  z_stream stream_{};
};

class TCwBrotliCodec final : public TCwCodec {
 public:
  TCwBrotliCodec(int level, int windowLog, std::optional<std::size_t> length,
                 TCwCodecMemory& memory)
      : TCwCodec(TCwContentCoding::Brotli),
        state_(BrotliEncoderCreateInstance(
            [](void* opaque, std::size_t size) {
              return static_cast<TCwCodecMemory*>(opaque)->Allocate(size);
            },
            [](void* opaque, void* address) {
              static_cast<TCwCodecMemory*>(opaque)->Free(address);
            },
            &memory)) {
    if (!state_) Fail(msg::ContentEncoderFailed);
    bool set = BrotliEncoderSetParameter(state_.get(), BROTLI_PARAM_QUALITY,
                                         static_cast<std::uint32_t>(level)) &&
               BrotliEncoderSetParameter(state_.get(), BROTLI_PARAM_LGWIN,
                                         static_cast<std::uint32_t>(windowLog));
    if (length) {
      constexpr std::size_t Most = std::size_t{1} << 30;
      set = set && BrotliEncoderSetParameter(state_.get(), BROTLI_PARAM_SIZE_HINT,
                                             static_cast<std::uint32_t>(std::min(*length, Most)));
    }
    if (!set) Fail(msg::ContentEncoderFailed);
  }

  bool Step(TCwCodecBuffers& buffers, bool end) override {
    if (!BrotliEncoderCompressStream(
            state_.get(), end ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS, &buffers.InLeft,
            &buffers.In, &buffers.OutLeft, &buffers.Out, nullptr))
      Fail(msg::ContentEncoderFailed);
    return end && BrotliEncoderIsFinished(state_.get());
  }

 private:
  struct Destroy {
    void operator()(BrotliEncoderState* state) const { BrotliEncoderDestroyInstance(state); }
  };
  std::unique_ptr<BrotliEncoderState, Destroy> state_;
};

class TCwZstdCodec final : public TCwCodec {
 public:
  TCwZstdCodec(int level, int windowLog, std::optional<std::size_t> length, TCwCodecMemory& memory)
      : TCwCodec(TCwContentCoding::Zstd),
        context_(ZSTD_createCCtx_advanced(
            ZSTD_customMem{[](void* opaque, std::size_t size) {
                             return static_cast<TCwCodecMemory*>(opaque)->Allocate(size);
                           },
                           [](void* opaque, void* address) {
                             static_cast<TCwCodecMemory*>(opaque)->Free(address);
                           },
                           &memory})) {
    if (!context_) Fail(msg::ContentEncoderFailed);
    Check(ZSTD_CCtx_setParameter(context_.get(), ZSTD_c_compressionLevel, level));
    // With the length known, zstd shrinks the window and its tables to fit
    // it, and writes it in the frame header.
    Check(ZSTD_CCtx_setParameter(context_.get(), ZSTD_c_windowLog, windowLog));
    if (length) Check(ZSTD_CCtx_setPledgedSrcSize(context_.get(), *length));
  }

  bool Step(TCwCodecBuffers& buffers, bool end) override {
    ZSTD_inBuffer in{buffers.In, buffers.InLeft, 0};
    ZSTD_outBuffer out{buffers.Out, buffers.OutLeft, 0};
    const std::size_t unflushed =
        Check(ZSTD_compressStream2(context_.get(), &out, &in, end ? ZSTD_e_end : ZSTD_e_continue));
    buffers.In += in.pos;
    buffers.InLeft -= in.pos;
    buffers.Out += out.pos;
    buffers.OutLeft -= out.pos;
    return end && unflushed == 0;
  }

 private:
  std::size_t Check(std::size_t result) const {
    if (ZSTD_isError(result)) Fail(ZSTD_getErrorName(result));
    return result;
  }

  struct Free {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
  };
  std::unique_ptr<ZSTD_CCtx, Free> context_;
};

}  // namespace

TCwEncoderSettings DefaultEncoderSettings(TCwContentCoding coding) {
  switch (coding) {
    case TCwContentCoding::Brotli:
      return {BrotliLevel, BrotliWindowLog};
    case TCwContentCoding::Zstd:
      return {ZstdLevel, ZstdWindowLog};
    case TCwContentCoding::Gzip:
      return {GzipLevel, GzipWindowLog};
    case TCwContentCoding::Identity:
      break;
  }
  return {};
}

TCwContentEncoder::TCwContentEncoder(TCwContentCoding coding, TCwEncoderSettings settings,
                                     std::size_t memoryLimit)
    : coding_(coding), settings_(settings), memory_(memoryLimit) {
  if (coding == TCwContentCoding::Identity)
    throw std::invalid_argument("identity has no content encoder");
  if (coding == TCwContentCoding::Zstd)
    settings_.WindowLog = std::min(settings_.WindowLog, ZstdMaxWindowLog);
}

TCwContentEncoder::~TCwContentEncoder() = default;

std::size_t TCwContentEncoder::PeakMemory() const noexcept {
  return memory_.Peak();
}

void TCwContentEncoder::Write(std::string_view bytes, TCwByteSink& next) {
  if (finished_)
    throw ECwContentEncoderError(ContentCodingToken(coding_), msg::ContentEncoderEnded);
  if (bytes.empty()) return;
  if (!codec_ && held_.size() + bytes.size() <= EncoderHoldSize) {
    held_.append(bytes);
    return;
  }
  try {
    if (!codec_) {
      Start(std::nullopt);
      Compress(held_, false, next);
      std::string().swap(held_);
    }
    Compress(bytes, false, next);
  } catch (...) {
    // A stream cut by a failure cannot go on.
    End();
    throw;
  }
}

void TCwContentEncoder::Finish(TCwByteSink& next) {
  if (finished_)
    throw ECwContentEncoderError(ContentCodingToken(coding_), msg::ContentEncoderEnded);
  try {
    if (!codec_) Start(held_.size());
    Compress(held_, true, next);
    EmitBlock(next);
  } catch (...) {
    End();
    throw;
  }
  End();
}

void TCwContentEncoder::End() noexcept {
  finished_ = true;
  codec_.reset();
  std::string().swap(held_);
  std::string().swap(block_);
  filled_ = 0;
}

void TCwContentEncoder::Start(std::optional<std::size_t> knownLength) {
  block_.resize(EncoderBlockSize);
  const int level = settings_.Level;
  const int window = settings_.WindowLog;
  switch (coding_) {
    case TCwContentCoding::Brotli:
      // Brotli's window holds 16 bytes less than its power of two.
      codec_ = std::make_unique<TCwBrotliCodec>(
          level,
          knownLength ? FittedWindowLog(*knownLength + 16, BROTLI_MIN_WINDOW_BITS, window) : window,
          knownLength, memory_);
      break;
    case TCwContentCoding::Zstd:
      // zstd fits the window to a pledged length itself.
      codec_ = std::make_unique<TCwZstdCodec>(level, window, knownLength, memory_);
      break;
    case TCwContentCoding::Gzip:
      // zlib's smallest window for the gzip wrapper is 512 bytes.
      codec_ = std::make_unique<TCwGzipCodec>(
          level, knownLength ? FittedWindowLog(*knownLength, 9, window) : window, memory_);
      break;
    case TCwContentCoding::Identity:
      break;
  }
  CheckMemory();
}

void TCwContentEncoder::CheckMemory() const {
  if (memory_.OverLimit())
    throw ECwContentEncoderError(ContentCodingToken(coding_), msg::ContentEncoderOverMemoryLimit);
}

void TCwContentEncoder::Compress(std::string_view input, bool end, TCwByteSink& next) {
  TCwCodecBuffers buffers{reinterpret_cast<const std::uint8_t*>(input.data()), input.size(),
                          reinterpret_cast<std::uint8_t*>(block_.data()) + filled_,
                          EncoderBlockSize - filled_};
  for (;;) {
    if (buffers.OutLeft == 0) {
      EmitBlock(next);
      buffers.Out = reinterpret_cast<std::uint8_t*>(block_.data());
      buffers.OutLeft = EncoderBlockSize;
    }
    if (!end && buffers.InLeft == 0) return;
    const std::size_t inBefore = buffers.InLeft;
    const std::size_t outBefore = buffers.OutLeft;
    const bool done = codec_->Step(buffers, end);
    filled_ = EncoderBlockSize - buffers.OutLeft;
    CheckMemory();
    if (done) return;
    // Each library moves on while it has input and room; one that does not
    // would spin here forever.
    if (buffers.InLeft == inBefore && buffers.OutLeft == outBefore)
      throw ECwContentEncoderError(ContentCodingToken(coding_), msg::ContentEncoderStalled);
  }
}

void TCwContentEncoder::EmitBlock(TCwByteSink& next) {
  if (filled_ == 0) return;
  next.WriteAll(std::string_view(block_.data(), filled_));
  filled_ = 0;
}

std::unique_ptr<TCwBodyTransform> MakeContentEncoder(TCwContentCoding coding) {
  if (coding == TCwContentCoding::Identity) return nullptr;
  return std::make_unique<TCwContentEncoder>(coding, DefaultEncoderSettings(coding));
}

}  // namespace cw
