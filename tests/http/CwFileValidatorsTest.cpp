/*
 * Checks the free functions in CwFileValidators against a hand-built stat with a fixed time.
 * FileValidatorsOf turns the file's identity, size and modification time into an ETag and a
 * Last-Modified date, and PutValidatorLines writes these out as header lines. NoneMatchNames,
 * UnmodifiedSince and RangeStillValid each judge one If-None-Match, If-Modified-Since or If-Range
 * value. IsNotModified and RangeInForce read a whole header list and decide which condition
 * applies. Because the inputs are fixed, each expected tag and line can be exact text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/CwFileValidators.h"

namespace cw {
namespace {

// 1994-11-06 08:49:37 UTC.
constexpr std::int64_t FileTime = 784111777;
constexpr const char* FileDate = "Sun, 06 Nov 1994 08:49:37 GMT";
// The exact tag that FileValidatorsOf gives for FileInfo(). Any change to that stat must give a
// different one.
constexpr const char* Tag = "\"803-1234-a-ae1b981c3a4d715\"";

// Only the fields the tag and date depend on are set; value-initialisation zeroes the rest. The
// nonzero nanoseconds leave room for a change within the same second.
struct stat FileInfo() {
  struct stat info {};
  info.st_dev = 0x803;
  info.st_ino = 0x1234;
  info.st_size = 10;
  info.st_mtim.tv_sec = FileTime;
  info.st_mtim.tv_nsec = 123456789;
  return info;
}

// The present is 100 seconds after the file's time, so the date is not clamped.
TCwFileValidators Validators() {
  return FileValidatorsOf(FileInfo(), FileTime + 100);
}

TEST(CwFileValidatorsTest, TagAndDateOfAFile) {
  const TCwFileValidators validators = Validators();
  EXPECT_EQ(validators.ETag, Tag);
  // LastModified equals tv_sec alone; the 123456789 nanoseconds do not appear in the date.
  EXPECT_EQ(validators.LastModified, FileTime);
  // A time still to come is given as the present.
  EXPECT_EQ(FileValidatorsOf(FileInfo(), FileTime - 5).LastModified, FileTime - 5);

  TCwHeaderList lines;
  // The lines come out in a fixed order: the formatted Last-Modified, then the ETag, then
  // Cache-Control: no-cache.
  PutValidatorLines(lines, validators);
  EXPECT_EQ(lines.Lines(),
            (std::vector<std::string>{std::string("Last-Modified: ") + FileDate,
                                      std::string("ETag: ") + Tag, "Cache-Control: no-cache"}));
}

// Each part of the tag must tell versions apart; the nanoseconds catch an
// edit within the same second that keeps the size.
TEST(CwFileValidatorsTest, EveryPartOfTheFileChangesTheTag) {
  struct Case {
    const char* name;
    void (*change)(struct stat&);
  } cases[] = {
      {"another device", [](struct stat& i) { i.st_dev += 1; }},
      {"another inode (file replaced)", [](struct stat& i) { i.st_ino += 1; }},
      {"another size", [](struct stat& i) { i.st_size += 1; }},
      {"another second", [](struct stat& i) { i.st_mtim.tv_sec += 1; }},
      {"another nanosecond", [](struct stat& i) { i.st_mtim.tv_nsec += 1; }},
  };
  for (const Case& c : cases) {
    struct stat info = FileInfo();
    c.change(info);
    // Each change is made on its own, so every case shows that field alone moves the tag away from
    // Tag.
    EXPECT_NE(FileValidatorsOf(info, FileTime + 100).ETag, Tag) << c.name;
  }
}

// The list is parsed strictly: one malformed entry fails the whole field even when Tag is in it.
// "*" counts only when it stands alone, after trimming. Only an upper-case W/ prefix is accepted,
// and a weak tag still matches.
TEST(CwFileValidatorsTest, IfNoneMatch) {
  struct Case {
    const char* name;
    std::string field;
    bool names;
  } cases[] = {
      {"the tag", Tag, true},
      {"the tag among others", std::string("\"x\", ") + Tag + " ,\"y\"", true},
      {"a list without blanks", std::string("\"x\",") + Tag, true},
      {"any", "*", true},
      {"any with blanks around", " * ", true},
      {"the weak form of the tag", std::string("W/") + Tag, true},
      {"another tag", "\"803-1234-a-0\"", false},
      {"the tag without quotes", "803-1234-a-ae1b981c3a4d715", false},
      {"the tag in lower-case weak form", std::string("w/") + Tag, false},
      {"a quoted star", "\"*\"", false},
      {"a star in a list", std::string("*, ") + Tag, false},
      {"the tag after a malformed entry", std::string("x, ") + Tag, false},
      {"the tag before an unterminated one", std::string(Tag) + ", \"abc", false},
      {"a comma inside quotes is part of the tag", "\"803-1234-a-ae1b981c3a4d715,\"", false},
      {"two tags without a comma", std::string("\"x\" ") + Tag, false},
      {"a control byte inside the tag", "\"803\x01\"", false},
      {"empty", "", false},
      {"commas only", " , ,", false},
  };
  for (const Case& c : cases) EXPECT_EQ(NoneMatchNames(c.field, Tag), c.names) << c.name;
}

// True when the date given is at or after the file's time. The RFC 1123 and obsolete forms are
// accepted. An unparseable date or an impossible day gives false, so the file is sent.
TEST(CwFileValidatorsTest, IfModifiedSince) {
  struct Case {
    const char* name;
    std::string field;
    bool unmodified;
  } cases[] = {
      {"the file's date", FileDate, true},
      {"a later date", "Sun, 06 Nov 1994 08:49:38 GMT", true},
      {"an earlier date", "Sun, 06 Nov 1994 08:49:36 GMT", false},
      {"the date in the obsolete form", "Sunday, 06-Nov-94 08:49:37 GMT", true},
      {"blanks around", std::string("  ") + FileDate + " ", true},
      {"malformed", "yesterday", false},
      {"a bad day", "Sun, 32 Nov 1994 08:49:37 GMT", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(UnmodifiedSince(c.field, FileTime), c.unmodified) << c.name;
}

// Stricter than If-Modified-Since: the tag must match exactly and unweakened, or the date must
// equal the file's date. A later date fails here. The C library date form is accepted, and a list
// is not.
TEST(CwFileValidatorsTest, IfRange) {
  struct Case {
    const char* name;
    std::string field;
    bool valid;
  } cases[] = {
      {"the tag", Tag, true},
      {"the date", FileDate, true},
      {"the date in the C library form", "Sun Nov  6 08:49:37 1994", true},
      {"the weak form of the tag", std::string("W/") + Tag, false},
      {"another tag", "\"803-1234-a-0\"", false},
      {"a later date", "Sun, 06 Nov 1994 08:49:38 GMT", false},
      {"an earlier date", "Sun, 06 Nov 1994 08:49:36 GMT", false},
      {"a list of tags", std::string(Tag) + ", \"x\"", false},
      {"malformed", "soon", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(RangeStillValid(c.field, Validators()), c.valid) << c.name;
}

TCwHeaderList Headers(std::vector<std::string> lines) {
  TCwHeaderList headers;
  for (std::string& line : lines) headers.Add(std::move(line));
  return headers;
}

// Which condition decides when a request carries several, as a browser's
// revalidation does.
TEST(CwFileValidatorsTest, WhichConditionDecides) {
  // An If-None-Match line, even an empty one, decides alone and the date is ignored. Several
  // If-None-Match lines are all consulted, and field names match without regard to case. Two
  // If-Modified-Since lines cause the date to be ignored.
  const std::string tagLine = std::string("If-None-Match: ") + Tag;
  const std::string later = "If-Modified-Since: Mon, 07 Nov 1994 00:00:00 GMT";
  const std::string earlier = "If-Modified-Since: Sat, 05 Nov 1994 00:00:00 GMT";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool notModified;
  } cases[] = {
      {"no conditions", {}, false},
      {"a tag that matches, an earlier date", {tagLine, earlier}, true},
      {"a tag that does not match, a later date", {"If-None-Match: \"x\"", later}, false},
      {"an empty tag list still overrides the date", {"If-None-Match:", later}, false},
      {"the tag on a second line", {"If-None-Match: \"x\"", tagLine}, true},
      {"the field name in other letter case", {std::string("if-none-match: ") + Tag}, true},
      {"a later date alone", {later}, true},
      {"an earlier date alone", {earlier}, false},
      {"two dates are ignored", {later, later}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsNotModified(Headers(c.lines), Validators()), c.notModified) << c.name;
}

// Gives the Range value only when there is no If-Range or exactly one that still holds. A stale or
// repeated If-Range gives the empty string, so the whole file is served.
TEST(CwFileValidatorsTest, RangeInForce) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string range;
  } cases[] = {
      {"no range", {}, ""},
      {"a range without If-Range", {"Range: bytes=0-1"}, "bytes=0-1"},
      {"If-Range with the tag", {"Range: bytes=0-1", std::string("If-Range: ") + Tag}, "bytes=0-1"},
      {"If-Range with the date",
       {"Range: bytes=0-1", std::string("If-Range: ") + FileDate},
       "bytes=0-1"},
      {"If-Range with a stale tag", {"Range: bytes=0-1", "If-Range: \"old\""}, ""},
      {"two If-Range lines",
       {"Range: bytes=0-1", std::string("If-Range: ") + Tag, std::string("If-Range: ") + Tag},
       ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RangeInForce(Headers(c.lines), Validators()), c.range) << c.name;
}

}  // namespace
}  // namespace cw
