#include <gtest/gtest.h>

#include "http/CwContentEncoder.h"
// For the frame header's window size.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/Command.h"
#include "common/ContentDecoders.h"
#include "common/RecordingByteSink.h"
#include "common/TempFolder.h"
#include "support/CwException.h"
#include "support/CwFormat.h"

namespace cw {
namespace {

constexpr TCwContentCoding Encoders[] = {TCwContentCoding::Brotli, TCwContentCoding::Zstd,
                                         TCwContentCoding::Gzip};

std::string Token(TCwContentCoding coding) {
  return std::string(ContentCodingToken(coding));
}

std::string RandomBytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (std::size_t at = 0; at < size; at += 4) {
    const std::uint32_t word = random();
    std::memcpy(bytes.data() + at, &word, std::min<std::size_t>(4, size - at));
  }
  return bytes;
}

// Text that compresses as a script does: words of a small vocabulary in a
// random order, so that matches are many but not one repeated run.
std::string TextBytes(std::size_t size, std::uint32_t seed) {
  static const char* const Words[] = {"function", "return",     "const", "(a, b)",       "{",
                                      "}",        "this.value", "=>",    "null",         ";\n",
                                      "if",       "else",       "0x1f",  "'use strict'", "document",
                                      "."};
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < size) {
    text += Words[random() % std::size(Words)];
    text += ' ';
  }
  text.resize(size);
  return text;
}

// The body in pieces of random sizes: none, a byte or a few, about a
// page, or past the held-back bytes in one go.
void WriteInPieces(TCwBodyTransform& encoder, std::string_view body, TCwByteSink& sink,
                   std::uint32_t seed) {
  std::mt19937 random(seed);
  while (!body.empty()) {
    const std::size_t bounds[] = {0, 16, 4096, 3 * EncoderHoldSize};
    const std::size_t most = bounds[random() % std::size(bounds)];
    const std::size_t size =
        std::min<std::size_t>(body.size(), most == 0 ? 0 : random() % most + 1);
    encoder.Write(body.substr(0, size), sink);
    body.remove_prefix(size);
  }
  encoder.Finish(sink);
}

std::string Encode(TCwContentCoding coding, std::string_view body,
                   std::optional<std::uint32_t> seed) {
  TCwContentEncoder encoder(coding, DefaultEncoderSettings(coding));
  test::RecordingByteSink sink;
  if (seed) {
    WriteInPieces(encoder, body, sink, *seed);
  } else {
    encoder.Write(body, sink);
    encoder.Finish(sink);
  }
  return sink.Bytes();
}

struct Body {
  const char* name;
  std::string bytes;
  // Written in one piece, else in random pieces.
  bool whole;
};

// Each size once each way would double the time the 8 MiB bodies take, for
// nothing the pieces do not already show.
const std::vector<Body>& Bodies() {
  static const std::vector<Body> bodies{
      {"empty", "", true},
      {"one byte", "x", true},
      {"1 KiB of text in pieces", TextBytes(1024, 1), false},
      {"1 KiB random in one write", RandomBytes(1024, 2), true},
      // Past the held-back bytes and the windows of gzip and brotli.
      {"8 MiB of text in pieces", TextBytes(8 << 20, 3), false},
      {"8 MiB random in one write", RandomBytes(8 << 20, 4), true},
  };
  return bodies;
}

// Each coding's stream decodes to the exact body, whether written whole or
// in random pieces: a lost, repeated or reordered piece, a held-back tail
// never flushed, or a stream not ended shows here.
TEST(CwContentEncoderTest, EachStreamDecodesToTheBody) {
  for (const TCwContentCoding coding : Encoders) {
    for (const Body& body : Bodies()) {
      const std::string what = Token(coding) + ", " + body.name;
      const std::string stream =
          Encode(coding, body.bytes, body.whole ? std::nullopt : std::optional<std::uint32_t>(7));
      const auto decoded = test::Decode(coding, stream);
      ASSERT_TRUE(decoded.has_value()) << what;
      EXPECT_TRUE(*decoded == body.bytes) << what;
    }
  }
}

// Browsers refuse a zstd window over 8 MiB: a larger one asked for is cut
// to that, and one within it is kept. The body is longer than every window.
TEST(CwContentEncoderTest, AZstdWindowStaysWithinEightMiB) {
  const std::string body = RandomBytes(9 << 20, 17);
  const struct {
    int asked;
    std::uint64_t window;
  } cases[] = {{ZstdWindowLog, std::uint64_t{1} << ZstdWindowLog},
               {23, std::uint64_t{8} << 20},
               {27, std::uint64_t{8} << 20}};
  for (const auto& c : cases) {
    TCwContentEncoder encoder(TCwContentCoding::Zstd, {ZstdLevel, c.asked});
    test::RecordingByteSink sink;
    encoder.Write(body, sink);
    encoder.Finish(sink);
    ZSTD_frameHeader header{};
    ASSERT_EQ(ZSTD_getFrameHeader(&header, sink.Bytes().data(), sink.Bytes().size()), 0u)
        << c.asked;
    EXPECT_EQ(header.windowSize, c.window) << c.asked;
    EXPECT_TRUE(test::DecodeZstd(sink.Bytes()) == body) << c.asked;
  }
}

// Text compresses: a codec left at level 0, or one storing its input,
// passes the round trip but not this.
TEST(CwContentEncoderTest, TextShrinksSeveralTimes) {
  const std::string text = TextBytes(1 << 20, 5);
  for (const TCwContentCoding coding : Encoders)
    EXPECT_LT(Encode(coding, text, std::nullopt).size() * 3, text.size()) << Token(coding);
}

// The system's command-line decoders read what browsers read: a stream
// only our test's decoders accept would show here.
TEST(CwContentEncoderTest, TheSystemToolsDecodeEachStream) {
  const std::string body = TextBytes(300 * 1024, 6);
  test::TempFolder folder;
  for (const TCwContentCoding coding : Encoders) {
    const std::string path =
        folder.Write("body" + std::string(ContentCodingSuffix(coding)), Encode(coding, body, 8u));
    const std::string tool = coding == TCwContentCoding::Brotli ? "brotli"
                             : coding == TCwContentCoding::Zstd ? "zstd"
                                                                : "gzip";
    const test::CommandResult result = test::RunCommand(tool + " -d -c '" + path + "'");
    EXPECT_EQ(result.ExitCode, 0) << tool;
    EXPECT_TRUE(result.Output == body) << tool;
  }
}

// Output reaches the next stage in whole blocks, the last one excepted, so
// that a socket sees few large writes and no write per input piece.
TEST(CwContentEncoderTest, WritesWholeBlocksUntilTheEnd) {
  const std::string body = RandomBytes(1 << 20, 10);
  for (const TCwContentCoding coding : Encoders) {
    TCwContentEncoder encoder(coding, DefaultEncoderSettings(coding));
    test::RecordingByteSink sink;
    for (std::size_t at = 0; at < body.size(); at += 1000) {
      encoder.Write(std::string_view(body).substr(at, 1000), sink);
      for (const std::string& piece : sink.Pieces())
        ASSERT_EQ(piece.size(), EncoderBlockSize) << Token(coding) << " at " << at;
    }
    encoder.Finish(sink);
    const std::vector<std::string>& pieces = sink.Pieces();
    // Random bytes do not shrink: more than the body's worth of blocks.
    ASSERT_GE(pieces.size(), body.size() / EncoderBlockSize) << Token(coding);
    EXPECT_GT(pieces.back().size(), 0u) << Token(coding);
    EXPECT_LE(pieces.back().size(), EncoderBlockSize) << Token(coding);
  }
}

// An encoder made only to be looked at, or given nothing yet, costs no
// codec; a small body gets state to its size, not the full windows and
// tables (zstd's are megabytes to allocate and clear).
TEST(CwContentEncoderTest, StateComesLateAndFitsASmallBody) {
  const std::string large = TextBytes(1 << 20, 11);
  for (const TCwContentCoding coding : Encoders) {
    TCwContentEncoder unused(coding, DefaultEncoderSettings(coding));
    test::RecordingByteSink sink;
    unused.Write("", sink);
    EXPECT_EQ(unused.PeakMemory(), 0u) << Token(coding);

    TCwContentEncoder small(coding, DefaultEncoderSettings(coding));
    small.Write(std::string_view(large).substr(0, 1024), sink);
    EXPECT_EQ(small.PeakMemory(), 0u) << Token(coding);
    small.Finish(sink);

    TCwContentEncoder big(coding, DefaultEncoderSettings(coding));
    big.Write(large, sink);
    big.Finish(sink);
    EXPECT_GT(small.PeakMemory(), 0u) << Token(coding);
    EXPECT_LT(small.PeakMemory() * 2, big.PeakMemory()) << Token(coding);
  }
}

// The limit holds: a stream whose state grows past it fails with the
// encoder's error (and frees what it had, which the leak checker sees),
// while the memory it reports having needed is enough.
TEST(CwContentEncoderTest, AMemoryLimitFailsTheStreamCleanly) {
  const struct {
    const char* name;
    std::string bytes;
  } bodies[] = {// Held back whole, and past the held-back bytes.
                {"empty", ""},
                {"1 KiB of text", TextBytes(1024, 15)},
                {"1 MiB of text", TextBytes(1 << 20, 16)}};
  for (const auto& body : bodies) {
    for (const TCwContentCoding coding : Encoders) {
      const TCwEncoderSettings settings = DefaultEncoderSettings(coding);
      TCwContentEncoder measured(coding, settings);
      test::RecordingByteSink ignored;
      WriteInPieces(measured, body.bytes, ignored, 12);
      const std::size_t needed = measured.PeakMemory();
      const std::string what = Token(coding) + ", " + body.name;

      for (const std::size_t limit : {std::size_t{0}, needed / 2, needed - 1}) {
        TCwContentEncoder encoder(coding, settings, limit);
        test::RecordingByteSink sink;
        try {
          WriteInPieces(encoder, body.bytes, sink, 12);
          ADD_FAILURE() << what << " within " << limit << " of " << needed << " bytes";
        } catch (const ECwContentEncoderError& error) {
          EXPECT_EQ(error.Message(),
                    FormatText(msg::ContentEncoderError,
                               {Token(coding), msg::ContentEncoderOverMemoryLimit}))
              << what;
        }
        EXPECT_THROW(encoder.Finish(sink), ECwContentEncoderError) << what;
      }

      TCwContentEncoder enough(coding, settings, needed);
      test::RecordingByteSink sink;
      WriteInPieces(enough, body.bytes, sink, 12);
      EXPECT_TRUE(test::Decode(coding, sink.Bytes()) == body.bytes) << what;
    }
  }
}

// A connection that fails while blocks go out passes its error up, on
// every write in turn; the encoder then takes nothing more.
TEST(CwContentEncoderTest, ASinkFailurePassesThroughAndEndsTheStream) {
  const std::string body = RandomBytes(100 * 1024, 13);
  for (const TCwContentCoding coding : Encoders) {
    for (int failOn = 0;; ++failOn) {
      TCwContentEncoder encoder(coding, DefaultEncoderSettings(coding));
      test::RecordingByteSink sink;
      sink.FailOnCall(failOn);
      try {
        WriteInPieces(encoder, body, sink, 14);
      } catch (const ECwSocketError&) {
        EXPECT_THROW(encoder.Write("more", sink), ECwContentEncoderError) << Token(coding);
        EXPECT_THROW(encoder.Finish(sink), ECwContentEncoderError) << Token(coding);
        continue;
      }
      EXPECT_EQ(sink.Calls(), failOn) << Token(coding);
      EXPECT_TRUE(test::Decode(coding, sink.Bytes()) == body) << Token(coding);
      break;
    }
  }
}

TEST(CwContentEncoderTest, AnEndedStreamTakesNoMore) {
  for (const TCwContentCoding coding : Encoders) {
    TCwContentEncoder encoder(coding, DefaultEncoderSettings(coding));
    test::RecordingByteSink sink;
    encoder.Write("body", sink);
    encoder.Finish(sink);
    const std::string stream = sink.Bytes();
    EXPECT_THROW(encoder.Write("more", sink), ECwContentEncoderError) << Token(coding);
    EXPECT_THROW(encoder.Finish(sink), ECwContentEncoderError) << Token(coding);
    EXPECT_EQ(sink.Bytes(), stream) << Token(coding);
  }
}

TEST(CwContentEncoderTest, IdentityHasNoEncoder) {
  EXPECT_EQ(MakeContentEncoder(TCwContentCoding::Identity), nullptr);
  for (const TCwContentCoding coding : Encoders) {
    const auto encoder = MakeContentEncoder(coding);
    ASSERT_NE(encoder, nullptr) << Token(coding);
    EXPECT_EQ(encoder->LengthChange(), TCwLengthChange::Unknown) << Token(coding);
  }
}

}  // namespace
}  // namespace cw
