#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/CwCoder.h"
#include "support/CwCoder3To4.h"
#include "support/CwException.h"

namespace cw {
namespace {

// Reference encoder for building long inputs; canonical output with padding.
std::string EncodeBase64(const std::string& bytes) {
  static constexpr std::string_view alphabet = TCwBase64Decoder::Alphabet;
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k)
      v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += n > 1 ? alphabet[(v >> 6) & 63] : '=';
    out += n > 2 ? alphabet[v & 63] : '=';
  }
  return out;
}

std::string SampleBytes(std::size_t count) {
  std::string bytes;
  for (std::size_t i = 0; i < count; ++i) bytes.push_back(static_cast<char>((i * 7919 + 13) % 256));
  return bytes;
}

std::string WrapLines(const std::string& text, std::size_t lineLength,
                      const std::string& lineBreak) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += lineLength) {
    if (i > 0) out += lineBreak;
    out += text.substr(i, lineLength);
  }
  return out;
}

TEST(CwCoderTest, DecodeBase64TextShortTexts) {
  struct Case {
    const char* name;
    std::string text, expected;
  } cases[] = {
      {"empty", "", ""},
      {"two pads give one byte", "QQ==", "A"},
      {"one pad gives two bytes", "QUI=", "AB"},
      {"full group", "QUJD", "ABC"},
      {"one byte unpadded", "QQ", "A"},
      {"two bytes unpadded", "QUI", "AB"},
      {"credentials", "dXNlcjpwYXNz", "user:pass"},
      {"several groups, last padded", "Zm9vYmE=", "fooba"},
      {"zero and high bytes", "/+8A", std::string("\xFF\xEF\x00", 3)},
      {"CR LF inside", "QU\r\nJD", "ABC"},
      {"lone LF inside", "QU\nJD", "ABC"},
      {"lone CR inside", "QU\rJD", "ABC"},
      {"trailing line break", "QUI=\r\n", "AB"},
      {"surplus padding at the end", "QUJD=", "ABC"},
      // Leftover bits that are not zero are kept as a further byte.
      {"leftover bits of two", "QR", "A\x10"},
      {"leftover bits of three", "QUJ", "AB\x40"},
  };
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(DecodeBase64Text(c.text), c.expected) << c.name;
    } catch (const ECwException& e) {
      ADD_FAILURE() << c.name << ": " << e.Message();
    }
  }
}

// The test vectors of RFC 4648, and every byte value through the decoder
// and back: a wrong shift or a lost final group shows in one of them.
TEST(CwCoderTest, EncodeBase64TextGivesTheStandardText) {
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFF\xEF\x00", 3), "/+8A"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeBase64Text(c.bytes), c.text) << c.bytes;
  std::string every;
  for (int value = 0; value < 256; ++value) every.push_back(static_cast<char>(value));
  for (std::size_t length = every.size() - 2; length <= every.size(); ++length)
    EXPECT_EQ(DecodeBase64Text(EncodeBase64Text(every.substr(0, length))), every.substr(0, length))
        << length;
}

TEST(CwCoderTest, DecodeBase64TextRejectsMalformedTexts) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"blank inside", "QU JD"},
      {"tab inside", "QU\tJD"},
      {"two padded texts joined", "QQ==QQ=="},
      {"single character left", "QUJDR"},
      {"single character", "Q"},
      {"url-safe alphabet", "-_8A"},
      {"padding inside final group", "Q=I="},
      {"high byte", "QU\xC3\x84"},
      {"padded group then line", "QQ==\r\nQUJD"},
  };
  for (const auto& c : cases) {
    try {
      DecodeBase64Text(c.text);
      ADD_FAILURE() << c.name << ": decoded without error";
    } catch (const ECwTableNotFound& e) {
      EXPECT_EQ(e.Message(), "Coding table entry not found.") << c.name;
    }
  }
}

// Inputs of a full buffer and more go through the streaming step; every
// layout must decode exactly as standard Base64. Line lengths that are not a
// multiple of four would make a group read past its line's break, and lone
// CR at a buffer boundary meets an LF at the start of the next fill.
TEST(CwCoderTest, DecodeBase64TextLongTextsInEveryLineLayout) {
  const std::string bytes = SampleBytes(4000);
  const std::string encoded = EncodeBase64(bytes);
  ASSERT_GT(encoded.size(), 4096u);
  for (const std::size_t lineLength : {1u, 2u, 3u, 5u, 70u, 76u, 4095u, 4097u}) {
    for (const std::string lineBreak : {"\r\n", "\n", "\r"}) {
      const std::string text = WrapLines(encoded, lineLength, lineBreak);
      try {
        EXPECT_EQ(DecodeBase64Text(text), bytes)
            << "line length " << lineLength << ", break " << (lineBreak == "\n" ? "LF" : "CR/CRLF");
      } catch (const ECwException& e) {
        ADD_FAILURE() << "line length " << lineLength << ": " << e.Message();
      }
    }
  }
}

// A padded final group that happens to end a full buffer is still the end of
// the input and must decode; padding followed by more data must not.
TEST(CwCoderTest, DecodeBase64TextPaddingAtBufferEnd) {
  const std::string bytes = SampleBytes(3070);  // encodes to exactly 4096 characters
  const std::string encoded = EncodeBase64(bytes);
  ASSERT_EQ(encoded.size(), 4096u);
  ASSERT_EQ(encoded.substr(4094), "==");
  EXPECT_EQ(DecodeBase64Text(encoded), bytes);
  EXPECT_EQ(DecodeBase64Text(encoded + "\r\n"), bytes);
  EXPECT_EQ(DecodeBase64Text(WrapLines(encoded, 64, "\r\n") + "\r\n"), bytes);
  EXPECT_THROW(DecodeBase64Text(encoded + "QUJD"), ECwTableNotFound);
  EXPECT_THROW(DecodeBase64Text(encoded + "\r\nQUJD"), ECwTableNotFound);
}

TEST(CwCoderTest, SplitFirstLineTakesFirstBreak) {
  struct Case {
    const char* name;
    std::string text, line, rest;
  } cases[] = {
      {"CR LF", "a\r\nb", "a", "b"},          {"lone LF", "a\nb\r\nc", "a", "b\r\nc"},
      {"lone CR", "a\rb\nc", "a", "b\nc"},    {"LF CR is two breaks", "a\n\rb", "a", "\rb"},
      {"CR at end", "a\r", "a", ""},          {"no break", "abc", "abc", ""},
      {"empty first line", "\r\nb", "", "b"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(SplitFirstLine(text), c.line) << c.name;
    EXPECT_EQ(text, c.rest) << c.name;
  }
}

// Output entries: coded pieces are tagged "0;", joined by TakeOutput, can
// carry a line break, and go to the event instead while events are on.
TEST(CwCoderTest, OutputEntriesAndEvents) {
  const std::string bytes = SampleBytes(3072);  // 4096 characters: one streaming piece
  const std::string encoded = EncodeBase64(bytes) + "QUJD";

  TCwBase64Decoder decoder;
  decoder.SetAppendLineBreak(true);
  EXPECT_EQ(decoder.CodeText(encoded), "0;" + bytes + "\r\n");
  EXPECT_EQ(decoder.BufferedCount(), 4);
  EXPECT_FALSE(decoder.InCompletionFlag());
  EXPECT_EQ(decoder.CompleteInput(), "0;ABC\r\n");
  EXPECT_TRUE(decoder.InCompletionFlag());
  EXPECT_EQ(decoder.TakeOutput(), "");

  decoder.ResetCoder();
  decoder.SetAppendLineBreak(false);
  decoder.SetAutoComplete(true);
  EXPECT_EQ(decoder.CodeText(encoded), "0;" + bytes + "ABC");

  std::vector<std::string> delivered;
  decoder.ResetCoder();
  decoder.SetAutoComplete(false);
  decoder.SetUseEvents(true);
  decoder.OnCodedData = [&](TCwCoder&, const std::string& piece) { delivered.push_back(piece); };
  EXPECT_EQ(decoder.CodeText(encoded), "");
  EXPECT_EQ(decoder.CompleteInput(), "");
  EXPECT_TRUE(decoder.OutputList().empty());
  EXPECT_EQ(delivered, (std::vector<std::string>{bytes, "ABC"}));
}

// CodeText and CompleteInput take their output at once; a coder's own
// buffer passes leave entries listed for TakeCodedData.
class ListingDecoder : public TCwBase64Decoder {
 public:
  void Pass(const std::string& text) {
    coderBuffer_ = text;
    CodeBuffer();
  }
};

TEST(CwCoderTest, TakeCodedDataAndSkipFlags) {
  ListingDecoder decoder;
  decoder.Pass("QUJD\r\nREVG\r\n");
  decoder.Pass("R0hJ");
  ASSERT_EQ(decoder.OutputList().size(), 2u);
  EXPECT_EQ(decoder.TakeCodedData(), "ABCDEF");
  EXPECT_EQ(decoder.TakeCodedData(), "GHI");
  EXPECT_EQ(decoder.TakeCodedData(), "");

  decoder.Pass("QUJD");
  decoder.Pass("REVG");
  EXPECT_EQ(decoder.TakeOutput(), "0;ABCDEF");

  decoder.Pass("QUJD");
  decoder.SetSkipCodedData(true);
  decoder.SetSkipNotifications(true);
  EXPECT_EQ(decoder.TakeOutput(), "");
  EXPECT_TRUE(decoder.OutputList().empty());
}

TEST(CwCoderTest, TableIndexOfNamesMissingEntry) {
  TCwBase64Decoder decoder;
  EXPECT_EQ(decoder.CodeTableSize(), 64);
  EXPECT_EQ(decoder.TableIndexOf('A'), 0);
  EXPECT_EQ(decoder.TableIndexOf('/'), 63);
  EXPECT_THROW(decoder.TableIndexOf('='), ECwTableNotFound);
  EXPECT_THROW(decoder.TableIndexOf('\0'), ECwTableNotFound);
}

}  // namespace
}  // namespace cw
