#include <gtest/gtest.h>

#include <string>

#include "common/ContentDecoders.h"
#include "http/CwCompressionRefiner.h"

namespace cw {
namespace {

std::string Repetitive(std::size_t size) {
  std::string text;
  for (std::size_t i = 0; text.size() < size; ++i)
    text += "let value" + std::to_string(i % 97) + " = compute(" + std::to_string(i % 13) + ");\n";
  text.resize(size);
  return text;
}

// What the refiner leaves in the cache decodes to the body and is no larger
// than the quick compression it replaces.
TEST(CompressionRefinerTest, PutsASmallerEncodingOfTheSameBodyInTheEntrysPlace) {
  const std::string body = Repetitive(512 * 1024);
  for (TCwContentCoding coding : PreferredCodings) {
    TCwCompressedCache cache;
    TCwContentEncoder quick(coding, DefaultEncoderSettings(coding));
    std::string quickBytes;
    class : public TCwByteSink {
     public:
      std::string* out;
      std::size_t Write(std::string_view bytes) override {
        out->append(bytes);
        return bytes.size();
      }
      std::int64_t SendFile(TCwFileStream&, std::int64_t, std::int64_t) override { return 0; }
      void Flush() override {}
    } sink;
    sink.out = &quickBytes;
    quick.Write(body, sink);
    quick.Finish(sink);
    cache.Insert("key", quickBytes);
    {
      TCwCompressionRefiner refiner(cache);
      refiner.Refine("key", coding, body);
      refiner.WaitIdle();
    }
    const auto refined = cache.Find("key");
    ASSERT_NE(refined, nullptr) << ContentCodingToken(coding);
    EXPECT_EQ(test::Decode(coding, *refined), body) << ContentCodingToken(coding);
    EXPECT_LE(refined->size(), quickBytes.size()) << ContentCodingToken(coding);
  }
}

// Bodies past the queue's bound are not taken; a refiner that goes away
// with work queued stops without waiting for it (the sanitizers watch the
// thread's end).
TEST(CompressionRefinerTest, BoundsItsQueueAndDropsItAtTheEnd) {
  TCwCompressedCache cache;
  {
    TCwCompressionRefiner refiner(cache);
    refiner.Refine("too big", TCwContentCoding::Gzip,
                   std::string(TCwCompressionRefiner::MaxPendingBytes + 1, 'x'));
    refiner.WaitIdle();
    EXPECT_EQ(cache.Find("too big"), nullptr);
    for (int i = 0; i < 8; ++i)
      refiner.Refine("queued " + std::to_string(i), TCwContentCoding::Brotli, Repetitive(1 << 20));
  }
}

}  // namespace
}  // namespace cw
