/*
 * Checks the local date-and-time text helpers: DateTimeText writes year-month-day with a
 * seconds-precise time, or the date alone at exactly midnight; LongTimeText writes the time alone,
 * midnight included; ParseDateTimeText reads both forms back and rejects anything else, impossible
 * calendar dates among them.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "handlers/DateTimeText.h"

namespace cw {
namespace {

// tm_year counts from 1900 and tm_mon from zero; a tm_isdst of -1 lets mktime settle daylight
// saving for the local zone.
std::time_t LocalMoment(int year, int month, int day, int hour, int minute, int second) {
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  parts.tm_isdst = -1;
  return std::mktime(&parts);
}

TEST(DateTimeTextTest, WritesDateAndTimeToTheSecond) {
  const std::time_t moment = LocalMoment(2024, 3, 7, 9, 5, 1);
  EXPECT_EQ(DateTimeText(moment), "2024-03-07 09:05:01");
  EXPECT_EQ(LongTimeText(moment), "09:05:01");
}

TEST(DateTimeTextTest, MidnightIsTheDateAlone) {
  const std::time_t midnight = LocalMoment(2024, 12, 31, 0, 0, 0);
  EXPECT_EQ(DateTimeText(midnight), "2024-12-31");
  EXPECT_EQ(LongTimeText(midnight), "00:00:00");
  EXPECT_EQ(DateTimeText(midnight + 1), "2024-12-31 00:00:01");
}

TEST(DateTimeTextTest, ParsesWhatItWrites) {
  for (const std::time_t moment :
       {LocalMoment(2024, 3, 7, 9, 5, 1), LocalMoment(2024, 12, 31, 0, 0, 0),
        LocalMoment(2000, 2, 29, 23, 59, 59)}) {
    const auto parsed = ParseDateTimeText(DateTimeText(moment));
    ASSERT_TRUE(parsed.has_value()) << DateTimeText(moment);
    EXPECT_EQ(*parsed, moment) << DateTimeText(moment);
  }
}

// Each text breaks one rule: length, separator, digit count, trailing blank, or a day, hour,
// minute or month out of range.
TEST(DateTimeTextTest, RefusesOtherTexts) {
  const char* cases[] = {
      "",
      "1",
      "2024-03-07 09:05",
      "2024-03-07T09:05:01",
      "2024-3-07 09:05:01",
      "2024-03-07 09:05:01 ",
      "2024-02-30",
      "2023-02-29 10:00:00",
      "2024-03-07 24:00:00",
      "2024-03-07 09:60:00",
      "2024-13-01",
      "abcd-ef-gh",
  };
  for (const char* text : cases) EXPECT_FALSE(ParseDateTimeText(text).has_value()) << text;
}

}  // namespace
}  // namespace cw
