// A Range header is read against the size of the file it asks for. Whatever
// the header and the size, an accepted range lies inside the file, and the
// answer is the same range of the header seen against an unbounded file,
// clipped to this one: usable or not is a matter of the text alone, a range
// from the start is cut at the end of the file, "the last N bytes" is at
// most the whole file, and an empty file has nothing to send.
//
// Input: the file size in decimal, a newline, the header value.

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

#include "http/CwByteRange.h"

namespace {

using Kind = cw::TCwByteRange::Kind;

constexpr std::int64_t Unbounded = std::numeric_limits<std::int64_t>::max();

void CheckInsideFile(const cw::TCwByteRange& range, std::int64_t size) {
  if (range.RangeKind != Kind::Satisfiable) return;
  if (range.First < 0 || range.First > range.Last || range.Last >= size) std::abort();
  if (range.Length() < 1 || range.Length() > size) std::abort();
}

bool IsDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "bytes=-N", after optional blanks, counts from the end of the file.
bool CountsFromEnd(std::string_view header) {
  std::string_view spec = header.substr(header.find('=') + 1);
  while (!spec.empty() && (spec.front() == ' ' || spec.front() == '\t')) spec.remove_prefix(1);
  return spec.starts_with('-');
}

// The plainest usable forms, "bytes=A-B" (A <= B), "bytes=A-" and
// "bytes=-N", with numbers small enough to read exactly here: what they ask
// of an unbounded file.
std::optional<cw::TCwByteRange> PlainRange(std::string_view header) {
  constexpr std::string_view Unit = "bytes=";
  if (!header.starts_with(Unit)) return std::nullopt;
  const std::string_view spec = header.substr(Unit.size());
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view firstText = spec.substr(0, dash);
  const std::string_view lastText = spec.substr(dash + 1);
  if (firstText.size() > 18 || lastText.size() > 18) return std::nullopt;
  if ((!firstText.empty() && !IsDigits(firstText)) || (!lastText.empty() && !IsDigits(lastText)))
    return std::nullopt;
  std::int64_t first = 0;
  std::int64_t last = Unbounded - 1;
  std::from_chars(firstText.data(), firstText.data() + firstText.size(), first);
  std::from_chars(lastText.data(), lastText.data() + lastText.size(), last);

  cw::TCwByteRange range;
  if (firstText.empty()) {
    if (lastText.empty()) return std::nullopt;
    if (last == 0) {
      range.RangeKind = Kind::Unsatisfiable;
      return range;
    }
    first = Unbounded - last;
    last = Unbounded - 1;
  } else if (last < first) {
    return std::nullopt;
  }
  range.RangeKind = Kind::Satisfiable;
  range.First = first;
  range.Last = last;
  return range;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  const std::string_view sizeText = input.substr(0, newline);
  const std::string_view header = input.substr(newline + 1);
  std::int64_t fileSize = -1;
  const auto [end, error] =
      std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), fileSize);
  if (error != std::errc() || end != sizeText.data() + sizeText.size() || fileSize < 0) return 0;

  const cw::TCwByteRange range = cw::ParseByteRange(header, fileSize);
  const cw::TCwByteRange unclipped = cw::ParseByteRange(header, Unbounded);
  const cw::TCwByteRange empty = cw::ParseByteRange(header, 0);
  CheckInsideFile(range, fileSize);
  CheckInsideFile(unclipped, Unbounded);
  CheckInsideFile(empty, 0);

  const bool ignored = unclipped.RangeKind == Kind::WholeFile;
  if ((range.RangeKind == Kind::WholeFile) != ignored) std::abort();
  if ((empty.RangeKind == Kind::WholeFile) != ignored) std::abort();
  if (const auto plain = PlainRange(header)) {
    if (unclipped.RangeKind != plain->RangeKind) std::abort();
    if (plain->RangeKind == Kind::Satisfiable &&
        (unclipped.First != plain->First || unclipped.Last != plain->Last))
      std::abort();
  }
  if (ignored) return 0;

  // Past every file (a start beyond 64 bits, or "-0"): past this one too.
  if (unclipped.RangeKind == Kind::Unsatisfiable) {
    if (range.RangeKind != Kind::Unsatisfiable) std::abort();
    return 0;
  }
  bool satisfiable = false;
  std::int64_t first = 0;
  std::int64_t last = 0;
  if (CountsFromEnd(header)) {
    satisfiable = fileSize > 0;
    last = fileSize - 1;
    first = fileSize - std::min(unclipped.Length(), fileSize);
  } else {
    satisfiable = unclipped.First < fileSize;
    first = unclipped.First;
    last = std::min(unclipped.Last, fileSize - 1);
  }
  if ((range.RangeKind == Kind::Satisfiable) != satisfiable) std::abort();
  if (satisfiable && (range.First != first || range.Last != last)) std::abort();
  return 0;
}
