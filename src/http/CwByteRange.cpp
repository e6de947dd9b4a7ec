/*
 * ParseByteRange turns a Range header into one inclusive span of a file of known size. Anything it
 * cannot use falls back to the whole file; a start past the end, or an empty file, is
 * unsatisfiable.
 */
#include "http/CwByteRange.h"

#include <limits>
#include <optional>

#include "support/CwHttpGrammar.h"

namespace cw {

namespace {

// The cap that too-large numbers saturate to; it also stands for an open end in "A-".
constexpr std::int64_t Saturated = std::numeric_limits<std::int64_t>::max();

// Decimal digits only; a number too large for 64 bits saturates, since
// every such position lies past any file.
std::optional<std::int64_t> ReadPosition(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // This test keeps value*10+digit within 64 bits; once saturated, a value stays saturated for
    // every later digit.
    value = value > (Saturated - digit) / 10 ? Saturated : value * 10 + digit;
  }
  return value;
}

}  // namespace

TCwByteRange ParseByteRange(std::string_view header, std::int64_t fileSize) {
  TCwByteRange whole;
  const std::size_t equals = header.find('=');
  if (equals == std::string_view::npos ||
      !EqualsAsciiNoCase(TrimOptionalWhitespace(header.substr(0, equals)), "bytes"))
    return whole;
  const std::string_view spec = TrimOptionalWhitespace(header.substr(equals + 1));
  const std::size_t dash = spec.find('-');
  // Several ranges are answered with the whole file, not with a multipart body.
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return whole;
  const std::string_view firstText = spec.substr(0, dash);
  const std::string_view lastText = spec.substr(dash + 1);

  TCwByteRange range;
  if (firstText.empty()) {
    const auto suffix = ReadPosition(lastText);
    if (!suffix) return whole;
    // "-0" asks for no bytes, and an empty file has none, so both give 416.
    if (*suffix == 0 || fileSize <= 0) {
      range.RangeKind = TCwByteRange::Kind::Unsatisfiable;
      return range;
    }
    // With a size of 1000, "-100" gives 900..999 and "-5000" gives 0..999.
    range.First = *suffix >= fileSize ? 0 : fileSize - *suffix;
    range.Last = fileSize - 1;
  } else {
    const auto first = ReadPosition(firstText);
    const auto last =
        lastText.empty() ? std::optional<std::int64_t>(Saturated) : ReadPosition(lastText);
    // A reversed range such as "5-3" is malformed, so it is answered with the whole file, not with
    // 416.
    if (!first || !last || *last < *first) return whole;
    // With a size of 1000, "1000-" starts past the last byte, so it gives 416.
    if (*first >= fileSize) {
      range.RangeKind = TCwByteRange::Kind::Unsatisfiable;
      return range;
    }
    range.First = *first;
    // With a size of 1000, "10-" gives 10..999.
    range.Last = *last >= fileSize ? fileSize - 1 : *last;
  }
  range.RangeKind = TCwByteRange::Kind::Satisfiable;
  return range;
}

}  // namespace cw
