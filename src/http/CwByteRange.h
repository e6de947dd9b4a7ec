#pragma once

// A request's Range header read against the size of the file it asks for.
// Only one range of bytes is served; everything else HTTP lets a server
// answer with the whole file, which keeps every client working.

#include <cstdint>
#include <string_view>

namespace cw {

struct TCwByteRange {
  enum class Kind {
    // No usable range (absent, malformed, another unit, several ranges):
    // the whole file, answered exactly as without the header.
    WholeFile,
    // First..Last (inclusive) lie inside the file: 206.
    Satisfiable,
    // The range starts at or past the end, or the file is empty: 416.
    Unsatisfiable,
  };
  Kind RangeKind = Kind::WholeFile;
  std::int64_t First = 0;
  std::int64_t Last = -1;

  std::int64_t Length() const noexcept { return Last - First + 1; }
};

// The forms "bytes=A-B", "bytes=A-" and "bytes=-N" (the last N bytes); B
// past the end is clipped to the last byte. The unit is matched ignoring
// case, blanks around the range are allowed.
TCwByteRange ParseByteRange(std::string_view header, std::int64_t fileSize);

// The names a range answer (206, or 416 with the file's size) carries.
inline constexpr std::string_view ByteRangeHeaderNames[] = {"Accept-Ranges", "Content-Range"};

}  // namespace cw
