#include "console/TerminalText.h"

#include <cstdint>

namespace cw {

namespace {

void AppendByteEscape(std::string& out, unsigned char byte) {
  static constexpr char Hex[] = "0123456789abcdef";
  out += "\\x";
  out += Hex[byte >> 4];
  out += Hex[byte & 0x0F];
}

bool IsContinuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// Length of the valid UTF-8 sequence at the start of text (overlong forms,
// surrogates and code points beyond U+10FFFF are invalid), or 0.
std::size_t Utf8SequenceLength(std::string_view text, std::uint32_t& codePoint) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  const auto second = static_cast<unsigned char>(text[1]);
  if (second < low || second > high) return 0;
  codePoint = (codePoint << 6) | (second & 0x3F);
  for (std::size_t i = 2; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if (!IsContinuation(next)) return 0;
    codePoint = (codePoint << 6) | (next & 0x3F);
  }
  return length;
}

}  // namespace

std::string EscapeForTerminal(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t at = 0;
  while (at < line.size()) {
    const auto byte = static_cast<unsigned char>(line[at]);
    if (byte >= 0x80) {
      std::uint32_t codePoint = 0;
      const std::size_t length = Utf8SequenceLength(line.substr(at), codePoint);
      if (length == 0) {
        AppendByteEscape(out, byte);
        ++at;
      } else if (codePoint <= 0x9F) {
        // A C1 control such as U+009B, which some terminals take as CSI.
        for (std::size_t i = 0; i < length; ++i)
          AppendByteEscape(out, static_cast<unsigned char>(line[at + i]));
        at += length;
      } else {
        out.append(line.substr(at, length));
        at += length;
      }
      continue;
    }
    switch (byte) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F)
          AppendByteEscape(out, byte);
        else
          out += static_cast<char>(byte);
    }
    ++at;
  }
  return out;
}

}  // namespace cw
