#include "support/CwCoder3To4.h"

#include <algorithm>
#include <memory>

#include "support/CwException.h"

namespace cw {

void TCw3To4Coder::DecodeGroup(char c1, char c2, char c3, char c4, std::string& out) const {
  const std::uint32_t value = (std::uint32_t{TableIndexOf(c1)} << 18) |
                              (std::uint32_t{TableIndexOf(c2)} << 12) |
                              (std::uint32_t{TableIndexOf(c3)} << 6) | TableIndexOf(c4);
  out.push_back(static_cast<char>((value >> 16) & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
  out.push_back(static_cast<char>(value & 0xFF));
}

TCwBase64Decoder::TCwBase64Decoder() {
  SetCodeTable(Alphabet);
}

// Runs on each full buffer of a long input. A line whose length is not a
// multiple of four leaves an unfinished group; it is carried in front of the
// next line, or back into the buffer for the next fill, so no group ever
// takes characters from beyond its line's break. A padded group ending a
// line is carried too: it may be the true end of the input, which only the
// completion step can decode, and if more data follows it, decoding it then
// fails as padding inside the text must.
void TCwBase64Decoder::CodeBuffer() {
  if (coderBuffer_.empty()) return;
  std::string text = std::move(coderBuffer_);
  coderBuffer_.clear();
  std::string decoded;
  std::string carry;
  do {
    std::string line = SplitFirstLine(text);
    if (line.empty()) line = SplitFirstLine(text);
    line.insert(0, carry);
    std::size_t whole = line.size() / 4 * 4;
    if (whole > 0 && line.find('=', whole - 4) < whole) whole -= 4;
    for (std::size_t at = 0; at < whole; at += 4)
      DecodeGroup(line[at], line[at + 1], line[at + 2], line[at + 3], decoded);
    carry = line.substr(whole);
  } while (text.find('\r') != std::string::npos);
  coderBuffer_ = carry + text;
  OutputCodedData(std::move(decoded));
}

void TCwBase64Decoder::FinishCoding() {
  inCompletionFlag_ = true;
  if (coderBuffer_.empty()) return;
  std::string text = std::move(coderBuffer_);
  coderBuffer_.clear();
  std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });

  std::string decoded;
  std::size_t at = 0;
  while (text.size() - at > 4) {
    DecodeGroup(text[at], text[at + 1], text[at + 2], text[at + 3], decoded);
    at += 4;
  }
  std::string_view last = std::string_view(text).substr(at);
  while (!last.empty() && last.back() == '=') last.remove_suffix(1);

  switch (last.size()) {
    case 0:
      break;
    case 1:
      throw ECwTableNotFound();
    case 2: {
      const std::uint8_t first = TableIndexOf(last[0]);
      const std::uint8_t second = TableIndexOf(last[1]);
      decoded.push_back(static_cast<char>((first << 2) | (second >> 4)));
      if ((second & 0x0F) != 0) decoded.push_back(static_cast<char>((second & 0x0F) << 4));
      break;
    }
    case 3: {
      const std::uint8_t third = TableIndexOf(last[2]);
      DecodeGroup(last[0], last[1], last[2], Alphabet[0], decoded);
      decoded.pop_back();
      if ((third & 0x03) != 0) decoded.push_back(static_cast<char>((third & 0x03) << 6));
      break;
    }
    default:
      DecodeGroup(last[0], last[1], last[2], last[3], decoded);
      break;
  }
  OutputCodedData(std::move(decoded));
}

namespace {

// Appends the pieces of the coded-data output taken from a coder.
void AppendCodedPieces(const std::string& output, std::string& result) {
  const std::string tag = std::string(TCwCoder::CodedDataTag) + ";";
  if (output.starts_with(tag)) result.append(output, tag.size());
}

}  // namespace

std::string DecodeBase64Text(std::string_view text) {
  auto decoder = std::make_unique<TCwBase64Decoder>();
  decoder->SetAppendLineBreak(false);
  decoder->SetUseEvents(false);
  decoder->ResetCoder();
  std::string result;
  AppendCodedPieces(decoder->CodeText(text), result);
  AppendCodedPieces(decoder->CompleteInput(), result);
  return result;
}

std::string EncodeBase64Text(std::string_view bytes) {
  constexpr std::string_view alphabet = TCwBase64Decoder::Alphabet;
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    const std::size_t left = bytes.size() - at;
    std::uint32_t group = static_cast<unsigned char>(bytes[at]) << 16;
    if (left > 1) group |= static_cast<unsigned char>(bytes[at + 1]) << 8;
    if (left > 2) group |= static_cast<unsigned char>(bytes[at + 2]);
    text += alphabet[(group >> 18) & 63];
    text += alphabet[(group >> 12) & 63];
    text += left > 1 ? alphabet[(group >> 6) & 63] : '=';
    text += left > 2 ? alphabet[group & 63] : '=';
  }
  return text;
}

}  // namespace cw
