#include "handlers/DateTimeText.h"

#include <cstdio>

namespace cw {

namespace {

std::tm LocalTime(std::time_t moment) {
  std::tm parts{};
  localtime_r(&moment, &parts);
  return parts;
}

std::string FormatParts(const char* format, const std::tm& parts) {
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, format, &parts);
  return std::string(text, length);
}

// Reads exactly `count` digits starting at `position`.
bool ReadNumber(std::string_view text, std::size_t position, std::size_t count, int& value) {
  if (position + count > text.size()) return false;
  value = 0;
  for (std::size_t i = position; i < position + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

}  // namespace

std::string DateTimeText(std::time_t moment) {
  const std::tm parts = LocalTime(moment);
  if (parts.tm_hour == 0 && parts.tm_min == 0 && parts.tm_sec == 0)
    return FormatParts("%Y-%m-%d", parts);
  return FormatParts("%Y-%m-%d %H:%M:%S", parts);
}

std::string LongTimeText(std::time_t moment) {
  return FormatParts("%H:%M:%S", LocalTime(moment));
}

std::optional<std::time_t> ParseDateTimeText(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  const bool dateRead = text.size() >= 10 && ReadNumber(text, 0, 4, year) && text[4] == '-' &&
                        ReadNumber(text, 5, 2, month) && text[7] == '-' &&
                        ReadNumber(text, 8, 2, day);
  if (!dateRead) return std::nullopt;
  if (text.size() != 10) {
    const bool timeRead = text.size() == 19 && text[10] == ' ' && ReadNumber(text, 11, 2, hour) &&
                          text[13] == ':' && ReadNumber(text, 14, 2, minute) && text[16] == ':' &&
                          ReadNumber(text, 17, 2, second);
    if (!timeRead) return std::nullopt;
  }

  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  parts.tm_isdst = -1;
  const std::time_t moment = std::mktime(&parts);
  // mktime rolls an impossible date (February 30th, hour 25) over into a
  // real one; such a text is not a date-and-time text.
  if (moment == static_cast<std::time_t>(-1) || parts.tm_year != year - 1900 ||
      parts.tm_mon != month - 1 || parts.tm_mday != day || parts.tm_hour != hour ||
      parts.tm_min != minute || parts.tm_sec != second)
    return std::nullopt;
  return moment;
}

}  // namespace cw
