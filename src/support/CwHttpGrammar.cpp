/*
 * Implements HTTP text rules: ASCII-only case mapping and comparison, trimming of optional
 * whitespace, and reading and writing of quoted strings with backslash escapes. Reading and
 * writing share one rule for the bytes a quoted string may hold, so whatever AppendQuotedString
 * writes, ReadQuotedString accepts.
 */
#include "support/CwHttpGrammar.h"

#include <algorithm>

namespace cw {

namespace {

// Tab, or a byte that is not an ASCII control; the bytes of UTF-8 text
// (0x80 and up) pass through as they are.
bool IsQuotableByte(char c) noexcept {
  const auto byte = static_cast<unsigned char>(c);
  return c == '\t' || (byte >= 0x20 && byte != 0x7F);
}

}  // namespace

bool IsToken(std::string_view text) noexcept {
  // An empty text is never a token, so the quoting helpers write it as a pair of quotes.
  return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = AsciiLower(c);
  return lower;
}

std::string AsciiUpper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = AsciiUpper(c);
  return upper;
}

bool EqualsAsciiNoCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

bool StartsWithAsciiNoCase(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && EqualsAsciiNoCase(text.substr(0, prefix.size()), prefix);
}

std::string_view TrimOptionalWhitespace(std::string_view text) noexcept {
  while (!text.empty() && IsOptionalWhitespace(text.front())) text.remove_prefix(1);
  return TrimTrailingWhitespace(text);
}

std::string_view TrimTrailingWhitespace(std::string_view text) noexcept {
  while (!text.empty() && IsOptionalWhitespace(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<QuotedStringReading> ReadQuotedString(std::string_view text) {
  if (text.empty() || text.front() != '"') return std::nullopt;
  QuotedStringReading reading;
  for (std::size_t at = 1; at < text.size(); ++at) {
    char c = text[at];
    if (c == '"') {
      // Length counts both quotes and every backslash, so a caller can skip exactly what was read.
      // The six characters "a\"b" (quotes included) give the value a"b and Length 6.
      reading.Length = at + 1;
      return reading;
    }
    if (c == '\\') {
      // A backslash as the last character, like a missing closing quote, reads as nothing.
      if (++at == text.size()) return std::nullopt;
      c = text[at];
    }
    // Escaped bytes are checked too: a backslash does not let a control byte in.
    if (!IsQuotableByte(c)) return std::nullopt;
    reading.Value += c;
  }
  return std::nullopt;
}

void AppendQuotedString(std::string& out, std::string_view value) {
  out += '"';
  for (const char c : value) {
    // Control bytes other than tab are dropped, because the reader would refuse them.
    if (!IsQuotableByte(c)) continue;
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

void AppendQuotedIfNeeded(std::string& out, std::string_view value) {
  if (IsToken(value))
    out += value;
  else
    AppendQuotedString(out, value);
}

std::string QuoteString(std::string_view value) {
  std::string quoted;
  // Room for the quotes and a few escapes: one allocation for most values.
  quoted.reserve(value.size() + 8);
  AppendQuotedString(quoted, value);
  return quoted;
}

std::string QuoteIfNeeded(std::string_view value) {
  return IsToken(value) ? std::string(value) : QuoteString(value);
}

}  // namespace cw
