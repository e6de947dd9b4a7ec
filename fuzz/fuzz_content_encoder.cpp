// A body goes through a content encoder in writes of random sizes, and the
// stream that comes out must decode, with the library's own decoder, to
// exactly that body; the output must reach the sink in whole blocks but for
// the last, however the writes fall, and a sink that takes only a few bytes
// per call must still get every byte.
//
// Input: four option bytes, then the body. The first byte's bits: 0-1 the
// coding (brotli, zstd, gzip; 3 is gzip too), 2 a sink that takes 7 bytes
// per call. The second byte repeats the body that many more times, so that
// short inputs reach past the bytes an encoder holds back before it starts.
// The third and fourth seed the write sizes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include "common/ContentDecoders.h"
#include "common/RecordingByteSink.h"
#include "http/CwContentEncoder.h"

namespace {

using cw::TCwContentCoding;

constexpr TCwContentCoding Codings[] = {TCwContentCoding::Brotli, TCwContentCoding::Zstd,
                                        TCwContentCoding::Gzip, TCwContentCoding::Gzip};

// Each call the sink took is a block but the last, which holds at least
// one byte: output held back too long, or passed on in small writes, shows.
bool InWholeBlocks(const cw::test::RecordingByteSink& sink) {
  const auto& pieces = sink.Pieces();
  if (pieces.empty() || pieces.back().empty() || pieces.back().size() > cw::EncoderBlockSize)
    return false;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i)
    if (pieces[i].size() != cw::EncoderBlockSize) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const TCwContentCoding coding = Codings[data[0] & 3];
  const std::size_t perCall = (data[0] & 4) != 0 ? 7 : 0;
  const std::string_view piece(reinterpret_cast<const char*>(data) + 4, size - 4);
  std::string body;
  for (int i = 0; i <= data[1]; ++i) body += piece;
  std::mt19937 random(static_cast<std::uint32_t>(data[2]) << 8 | data[3]);

  cw::TCwContentEncoder encoder(coding, cw::DefaultEncoderSettings(coding));
  cw::test::RecordingByteSink sink;
  if (perCall != 0) sink.AcceptAtMost(perCall);
  std::string_view rest = body;
  while (!rest.empty()) {
    const std::size_t bounds[] = {0, 16, 4096, 3 * cw::EncoderHoldSize};
    const std::size_t most = bounds[random() % std::size(bounds)];
    const std::size_t take =
        std::min<std::size_t>(rest.size(), most == 0 ? 0 : random() % most + 1);
    encoder.Write(rest.substr(0, take), sink);
    rest.remove_prefix(take);
  }
  encoder.Finish(sink);

  // A sink that takes a few bytes per call splits every block.
  if (perCall == 0 && !InWholeBlocks(sink)) std::abort();
  const auto decoded = cw::test::Decode(coding, sink.Bytes(), body.size());
  if (!decoded || *decoded != body) std::abort();
  return 0;
}
