#pragma once

// The libraries' own decoders, to check a compressed body: the bytes it
// decodes to, or none when it is not exactly one whole stream of its format
// (cut short, corrupt, or with bytes after its end), or decodes to more than
// `most` bytes.

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/CwContentCoding.h"

namespace cw::test {

inline constexpr std::size_t DecodedMost = std::size_t{64} << 20;

inline std::optional<std::string> DecodeGzip(std::string_view stream,
                                             std::size_t most = DecodedMost) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
  std::string out;
  char block[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  int result = Z_OK;
  while (result == Z_OK && out.size() <= most) {
    z.next_out = reinterpret_cast<Bytef*>(block);
    z.avail_out = sizeof block;
    result = inflate(&z, Z_NO_FLUSH);
    out.append(block, sizeof block - z.avail_out);
  }
  const bool whole = result == Z_STREAM_END && z.avail_in == 0 && out.size() <= most;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

inline std::optional<std::string> DecodeBrotli(std::string_view stream,
                                               std::size_t most = DecodedMost) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  char block[65536];
  auto in = reinterpret_cast<const std::uint8_t*>(stream.data());
  std::size_t inLeft = stream.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT && out.size() <= most) {
    auto next = reinterpret_cast<std::uint8_t*>(block);
    std::size_t outLeft = sizeof block;
    result = BrotliDecoderDecompressStream(state, &inLeft, &in, &outLeft, &next, nullptr);
    out.append(block, sizeof block - outLeft);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || inLeft != 0 || out.size() > most)
    return std::nullopt;
  return out;
}

inline std::optional<std::string> DecodeZstd(std::string_view stream,
                                             std::size_t most = DecodedMost) {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  if (context == nullptr) return std::nullopt;
  std::string out;
  char block[65536];
  ZSTD_inBuffer in{stream.data(), stream.size(), 0};
  // A stream that ends without its last block leaves a remainder above 0.
  std::size_t remainder = 1;
  bool failed = false;
  while (!failed && out.size() <= most) {
    ZSTD_outBuffer next{block, sizeof block, 0};
    remainder = ZSTD_decompressStream(context, &next, &in);
    failed = ZSTD_isError(remainder) != 0;
    out.append(block, next.pos);
    // Done when the frame has ended, or when nothing more comes of the input.
    if (remainder == 0 || (in.pos == in.size && next.pos < next.size)) break;
  }
  ZSTD_freeDCtx(context);
  // One frame: no bytes after it (decoders of HTTP bodies read only one).
  if (failed || remainder != 0 || in.pos != in.size || out.size() > most) return std::nullopt;
  return out;
}

inline std::optional<std::string> Decode(TCwContentCoding coding, std::string_view stream,
                                         std::size_t most = DecodedMost) {
  switch (coding) {
    case TCwContentCoding::Brotli:
      return DecodeBrotli(stream, most);
    case TCwContentCoding::Zstd:
      return DecodeZstd(stream, most);
    case TCwContentCoding::Gzip:
      return DecodeGzip(stream, most);
    case TCwContentCoding::Identity:
      break;
  }
  return std::string(stream);
}

}  // namespace cw::test
