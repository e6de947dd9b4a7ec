/*
 * Tests the reading and writing of HTTP dates. A table of strings checks that ParseHttpDate
 * accepts the three forms exactly and refuses near misses. A sweep compares FormatHttpDate with
 * the C library's UTC breakdown and feeds each written date back to the parser. The last two tests
 * check what is written at the ends of four-digit years and that the process's time zone has no
 * effect.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "http/CwHttpDate.h"

namespace cw {
namespace {

// 1994-11-06 08:49:37 UTC, the moment HTTP's own examples use.
constexpr std::int64_t Example = 784111777;

// A row of the parse table; seconds is nullopt where the parser must refuse the text, otherwise
// the seconds since the epoch it must return.
struct DateCase {
  const char* name;
  std::string text;
  std::optional<std::int64_t> seconds;
};

// Each row names the mistake it would catch in reading a date a client sent.
const DateCase DateCases[] = {
    {"fixed form", "Sun, 06 Nov 1994 08:49:37 GMT", Example},
    {"obsolete form", "Sunday, 06-Nov-94 08:49:37 GMT", Example},
    {"C library form, blank-padded day", "Sun Nov  6 08:49:37 1994", Example},
    {"C library form, two-digit day", "Tue Feb 29 00:00:00 2000", 951782400},
    {"day name is not checked against the date", "Mon, 06 Nov 1994 08:49:37 GMT", Example},
    {"the epoch", "Thu, 01 Jan 1970 00:00:00 GMT", 0},
    {"before the epoch", "Wed, 31 Dec 1969 23:59:59 GMT", -1},
    {"29 February of a leap year", "Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
    {"leap second runs into the next minute", "Sat, 31 Dec 2016 23:59:60 GMT", 1483228800},
    {"two-digit year 69 is 2069", "Tuesday, 01-Jan-69 00:00:00 GMT", 3124224000},
    {"two-digit year 70 is 1970", "Thursday, 01-Jan-70 00:00:00 GMT", 0},
    {"empty", "", std::nullopt},
    {"month in lower case", "Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
    {"day name in upper case", "SUN, 06 Nov 1994 08:49:37 GMT", std::nullopt},
    {"another zone", "Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
    {"zone in lower case", "Sun, 06 Nov 1994 08:49:37 gmt", std::nullopt},
    {"one-digit day in the fixed form", "Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
    {"two-digit year in the fixed form", "Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
    {"five-digit year", "Sun, 06 Nov 19940 08:49:37 GMT", std::nullopt},
    {"year 0, before the first year a date can be written in", "Sat, 01 Jan 0000 00:00:00 GMT",
     std::nullopt},
    {"short day name in the obsolete form", "Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
    {"four-digit year in the obsolete form", "Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
    {"two blanks before a two-digit day", "Sun Nov  16 08:49:37 1994", std::nullopt},
    {"29 February of 1900", "Thu, 29 Feb 1900 00:00:00 GMT", std::nullopt},
    {"31 April", "Thu, 31 Apr 1994 00:00:00 GMT", std::nullopt},
    {"day zero", "Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
    {"hour 24", "Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
    {"minute 60", "Sun, 06 Nov 1994 08:60:37 GMT", std::nullopt},
    {"second 61", "Sun, 06 Nov 1994 08:49:61 GMT", std::nullopt},
    {"one-digit hour", "Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
    {"sign in a number", "Sun, +6 Nov 1994 08:49:37 GMT", std::nullopt},
    {"truncated", "Sun, 06 Nov 1994 08:49", std::nullopt},
    {"leading blank", " Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
    {"trailing blank", "Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
    {"trailing bytes", "Sun, 06 Nov 1994 08:49:37 GMTx", std::nullopt},
    {"NUL inside", std::string("Sun, 06 Nov 1994 08:49:37\0GMT", 29), std::nullopt},
    {"non-ASCII digit", "Sun, 0\xd9\xa6 Nov 1994 08:49:37 GMT", std::nullopt},
    {"a number instead of a date", "784111777", std::nullopt},
    {"long garbage", std::string(100000, 'A'), std::nullopt},
};

// EXPECT rather than ASSERT, so every failing row is reported by its name in one run.
TEST(CwHttpDateTest, ReadsTheThreeFormsStrictly) {
  for (const DateCase& c : DateCases) EXPECT_EQ(ParseHttpDate(c.text), c.seconds) << c.name;
}

// The C library's UTC breakdown is an independent reference: a slip in the
// day count (leap years, days before the epoch) or in the names shows here.
TEST(CwHttpDateTest, WritesWhatTheCLibraryWritesInUtc) {
  // From 1900 to 2100, in steps that visit every time of day and weekday.
  for (std::int64_t seconds = -2208988800; seconds < 4102444800; seconds += 86399 * 7 + 13) {
    // gmtime_r is the reentrant POSIX breakdown into UTC fields; a null result would mean the
    // moment does not fit, which fails the test at once.
    const std::time_t moment = seconds;
    std::tm parts{};
    ASSERT_NE(gmtime_r(&moment, &parts), nullptr);
    char expected[64];
    // The program starts in the C locale, so %a and %b give the English short day and month names
    // the fixed form uses.
    std::strftime(expected, sizeof expected, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    const std::string written = FormatHttpDate(seconds);
    // ASSERT stops at the first mismatch, so one slip in the day count does not report thousands
    // of rows.
    ASSERT_EQ(written, expected) << seconds;
    // A round trip: the parser must give back exactly the seconds the text was written from.
    ASSERT_EQ(ParseHttpDate(written), seconds) << written;
  }
}

// Moments before 0001-01-01 or after 9999-12-31 are written as the nearest end. One second before
// year 1, or INT64_MIN, still gives the first moment of year 1.
TEST(CwHttpDateTest, WritesTheEndsOfFourDigitYears) {
  EXPECT_EQ(FormatHttpDate(-62135596800), "Mon, 01 Jan 0001 00:00:00 GMT");
  EXPECT_EQ(FormatHttpDate(-62135596801), "Mon, 01 Jan 0001 00:00:00 GMT");
  EXPECT_EQ(FormatHttpDate(INT64_MIN), "Mon, 01 Jan 0001 00:00:00 GMT");
  EXPECT_EQ(FormatHttpDate(253402300799), "Fri, 31 Dec 9999 23:59:59 GMT");
  EXPECT_EQ(FormatHttpDate(INT64_MAX), "Fri, 31 Dec 9999 23:59:59 GMT");
}

// A date written in the process's zone would be hours off for every client.
TEST(CwHttpDateTest, IgnoresTheLocalZone) {
  // The value is copied into a string because a later setenv may overwrite the storage getenv
  // points to.
  const char* saved = std::getenv("TZ");
  const std::string previous = saved == nullptr ? "" : saved;
  ::setenv("TZ", "EST5EDT", 1);
  ::tzset();
  const std::string written = FormatHttpDate(Example);
  // Unsetting rather than setting TZ to an empty value restores the original state when none was
  // set. The tzset afterwards makes the C library read TZ again.
  if (saved == nullptr)
    ::unsetenv("TZ");
  else
    ::setenv("TZ", previous.c_str(), 1);
  ::tzset();
  // The check comes after TZ is restored, so later tests run in the original zone whatever this
  // one finds.
  EXPECT_EQ(written, "Sun, 06 Nov 1994 08:49:37 GMT");
}

}  // namespace
}  // namespace cw
