#pragma once

// The small rules of HTTP's text, in one place: tokens (method and header
// names), ASCII case folding (names and keywords compare without case, and
// only A-Z/a-z fold: a locale-aware fold would turn bytes of UTF-8 names
// into letters), the optional white space around values, and quoted
// strings. Every layer that reads or writes HTTP text uses these, so a
// name refused in one place is refused in all.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace cw {

// A token character: a visible ASCII character other than the separators
// "(),/:;<=>?@[\]{} and the double quote.
constexpr bool IsTokenChar(char c) noexcept {
  const auto byte = static_cast<unsigned char>(c);
  if (byte <= 0x20 || byte >= 0x7F) return false;
  return std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
}

// One or more token characters.
bool IsToken(std::string_view text) noexcept;

constexpr char AsciiLower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}
constexpr char AsciiUpper(char c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c;
}
std::string AsciiLower(std::string_view text);
std::string AsciiUpper(std::string_view text);

// Equal, or beginning with prefix, when A-Z and a-z are taken as the same;
// every other byte must match exactly.
bool EqualsAsciiNoCase(std::string_view a, std::string_view b) noexcept;
bool StartsWithAsciiNoCase(std::string_view text, std::string_view prefix) noexcept;

// Optional white space: a space or a horizontal tab, nothing else.
constexpr bool IsOptionalWhitespace(char c) noexcept {
  return c == ' ' || c == '\t';
}
// Spaces and tabs cut from both ends, or from the end only.
std::string_view TrimOptionalWhitespace(std::string_view text) noexcept;
std::string_view TrimTrailingWhitespace(std::string_view text) noexcept;

// A quoted string at the start of text: its value with the backslash
// escapes undone, and how many bytes it took (both quotes included). None
// when text does not begin with a complete one: no opening quote, no
// closing quote, a control byte other than a tab, or a backslash before
// one.
struct QuotedStringReading {
  std::string Value;
  std::size_t Length = 0;
};
std::optional<QuotedStringReading> ReadQuotedString(std::string_view text);

// The value in double quotes, with double quotes and backslashes escaped.
// Control bytes other than a tab cannot be carried by a quoted string (nor
// anywhere in a header): they are left out.
std::string QuoteString(std::string_view value);
// The value as it is when it is a token, else QuoteString of it.
std::string QuoteIfNeeded(std::string_view value);
// The same two appended to out, for a caller building a whole head.
void AppendQuotedString(std::string& out, std::string_view value);
void AppendQuotedIfNeeded(std::string& out, std::string_view value);

}  // namespace cw
