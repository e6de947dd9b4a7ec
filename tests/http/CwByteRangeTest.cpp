/*
 * Runs ParseByteRange over a table of Range header values and file sizes, checking each result's
 * kind and, for satisfiable ones, the inclusive First and Last positions and Length. Malformed or
 * unsupported headers give WholeFile, while ranges the file's size cannot meet give Unsatisfiable.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "http/CwByteRange.h"

namespace cw {
namespace {

using Kind = TCwByteRange::Kind;

// first and last are inclusive positions, read only for Satisfiable rows; the other rows put 0 and
// -1 there.
struct RangeCase {
  const char* name;
  std::string header;
  // size is the file's length in bytes; 3LL << 30 << 2 in the table is 3 * 2^32, so offsets just
  // past 2^32 fall inside the file.
  std::int64_t size;
  Kind kind;
  std::int64_t first;
  std::int64_t last;
};

// Each row names the mistake it would catch in reading a Range header.
const RangeCase Cases[] = {
    {"closed range", "bytes=2-5", 10, Kind::Satisfiable, 2, 5},
    {"first byte only", "bytes=0-0", 10, Kind::Satisfiable, 0, 0},
    {"last byte by position", "bytes=9-9", 10, Kind::Satisfiable, 9, 9},
    {"open end runs to the last byte", "bytes=3-", 10, Kind::Satisfiable, 3, 9},
    {"end past the file is clipped", "bytes=4-1000", 10, Kind::Satisfiable, 4, 9},
    {"suffix is the last N bytes", "bytes=-3", 10, Kind::Satisfiable, 7, 9},
    {"suffix longer than the file is the whole file", "bytes=-50", 10, Kind::Satisfiable, 0, 9},
    {"unit ignores case, blanks allowed", " Bytes = 1-2 ", 10, Kind::Satisfiable, 1, 2},
    {"offsets beyond 32 bits", "bytes=4294967296-4294967305", 3LL << 30 << 2, Kind::Satisfiable,
     4294967296, 4294967305},
    {"start at the end", "bytes=10-", 10, Kind::Unsatisfiable, 0, -1},
    {"start past the end", "bytes=11-20", 10, Kind::Unsatisfiable, 0, -1},
    {"start too large for 64 bits", "bytes=99999999999999999999-", 10, Kind::Unsatisfiable, 0, -1},
    {"zero-length suffix", "bytes=-0", 10, Kind::Unsatisfiable, 0, -1},
    {"any range of an empty file", "bytes=0-0", 0, Kind::Unsatisfiable, 0, -1},
    {"suffix of an empty file", "bytes=-5", 0, Kind::Unsatisfiable, 0, -1},
    {"no range after the unit", "bytes=", 10, Kind::WholeFile, 0, -1},
    {"end before start", "bytes=5-2", 10, Kind::WholeFile, 0, -1},
    {"not numbers", "bytes=a-b", 10, Kind::WholeFile, 0, -1},
    {"signed number", "bytes=+1-2", 10, Kind::WholeFile, 0, -1},
    {"another unit", "items=0-1", 10, Kind::WholeFile, 0, -1},
    {"several ranges", "bytes=0-1,4-5", 10, Kind::WholeFile, 0, -1},
    {"no dash", "bytes=5", 10, Kind::WholeFile, 0, -1},
    {"no unit", "0-1", 10, Kind::WholeFile, 0, -1},
    {"lone dash", "bytes=-", 10, Kind::WholeFile, 0, -1},
};

TEST(CwByteRangeTest, ReadsEachFormAgainstTheFileSize) {
  for (const RangeCase& c : Cases) {
    const TCwByteRange range = ParseByteRange(c.header, c.size);
    EXPECT_EQ(range.RangeKind, c.kind) << c.name;
    if (c.kind == Kind::Satisfiable) {
      EXPECT_EQ(range.First, c.first) << c.name;
      EXPECT_EQ(range.Last, c.last) << c.name;
      // Length counts both ends: bytes=2-5 gives 5 - 2 + 1 = 4 bytes, and the suffix bytes=-3 of
      // 10 bytes gives positions 7 to 9, also 3 bytes.
      EXPECT_EQ(range.Length(), c.last - c.first + 1) << c.name;
    }
  }
}

}  // namespace
}  // namespace cw
