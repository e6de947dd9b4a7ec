// Dates and the conditions a browser sends to revalidate a file. A date the
// server accepts must name the moment an independent reading of its fields
// gives, and write back as text that reads as the same moment; the server's
// own dates must always read back. The conditions may only ever answer 304
// for tags or dates that name the file, and a range survives If-Range only
// when it names this version of the file.
//
// Input: a date text on the first line, then request header lines.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "http/CwFileValidators.h"
#include "http/CwHeaderList.h"
#include "http/CwHttpDate.h"
#include "support/CwStringList.h"

namespace {

constexpr std::int64_t FirstMoment = -62135596800;  // 0001-01-01 00:00:00
constexpr std::int64_t LastMoment = 253402300799;   // 9999-12-31 23:59:59
constexpr std::int32_t MaxLines = 32;

constexpr std::string_view DayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view MonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar,
// counted the long way round (whole years, then months) so that it shares
// nothing with the server's calendar arithmetic.
bool IsLeap(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int DaysInMonth(std::int64_t y, int m) {
  constexpr int Days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 1 && IsLeap(y) ? 29 : Days[m];
}

std::int64_t DaysSinceEpoch(std::int64_t y, int m, int d) {
  std::int64_t days = 0;
  for (std::int64_t year = 1970; year < y; ++year) days += IsLeap(year) ? 366 : 365;
  for (std::int64_t year = y; year < 1970; ++year) days -= IsLeap(year) ? 366 : 365;
  for (int month = 0; month < m; ++month) days += DaysInMonth(y, month);
  return days + d - 1;
}

int IndexOf(std::string_view name, const std::string_view* names, int count) {
  for (int i = 0; i < count; ++i)
    if (names[i] == name) return i;
  return -1;
}

std::optional<int> Number(std::string_view text) {
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// "Sun, 06 Nov 1994 08:49:37 GMT" read field by field: whether it names a
// real moment, and which. Other forms give no opinion.
struct TFixedDate {
  bool Shaped = false;
  std::optional<std::int64_t> Moment;
};

TFixedDate ReadFixedDate(std::string_view text) {
  TFixedDate result;
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT")
    return result;
  const auto day = Number(text.substr(5, 2));
  const int month = IndexOf(text.substr(8, 3), MonthNames, 12);
  const auto year = Number(text.substr(12, 4));
  const auto hour = Number(text.substr(17, 2));
  const auto minute = Number(text.substr(20, 2));
  const auto second = Number(text.substr(23, 2));
  if (!day || !year || !hour || !minute || !second) return result;
  result.Shaped = true;
  if (IndexOf(text.substr(0, 3), DayNames, 7) < 0 || month < 0 || *year < 1 || *day < 1 ||
      *day > DaysInMonth(*year, month) || *hour > 23 || *minute > 59 || *second > 60)
    return result;
  result.Moment =
      DaysSinceEpoch(*year, month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
  return result;
}

std::int64_t Clamped(std::int64_t seconds) {
  return seconds < FirstMoment ? FirstMoment : seconds > LastMoment ? LastMoment : seconds;
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

// What the server writes is the fixed form, names the moment (clamped to
// what four digits can write) with its true day of the week, and reads back.
void CheckWritten(std::int64_t seconds) {
  const std::string text = cw::FormatHttpDate(seconds);
  const std::int64_t moment = Clamped(seconds);
  const TFixedDate fields = ReadFixedDate(text);
  if (!fields.Moment || *fields.Moment != moment) std::abort();
  // 1970-01-01 was a Thursday.
  const std::int64_t weekday = ((FloorDiv(moment, 86400) + 4) % 7 + 7) % 7;
  if (text.substr(0, 3) != DayNames[weekday]) std::abort();
  if (cw::ParseHttpDate(text) != moment) std::abort();
}

void CheckRead(std::string_view text) {
  const std::optional<std::int64_t> moment = cw::ParseHttpDate(text);
  const TFixedDate fields = ReadFixedDate(text);
  if (fields.Shaped && fields.Moment != moment) std::abort();
  if (!fields.Shaped && text.size() == 29 && moment && text.substr(25) == " GMT" && text[3] == ',')
    std::abort();
  if (moment) {
    if (*moment < FirstMoment || *moment > LastMoment + 1) std::abort();
    CheckWritten(*moment);
  }
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

void CheckConditions(const cw::TCwHeaderList& request, std::int64_t lastModified) {
  const cw::TCwFileValidators file{"\"1f-2a-3c-5d\"", lastModified};
  cw::TCwStringList tags;
  cw::TCwStringList dates;
  cw::TCwStringList conditions;
  request.CollectValues("If-None-Match", &tags);
  request.CollectValues("If-Modified-Since", &dates);
  request.CollectValues("If-Range", &conditions);

  const bool notModified = cw::IsNotModified(request, file);
  if (tags.Count() > 0) {
    // A 304 by tag needs the tag itself or "*" somewhere in the lines...
    bool mentioned = false;
    bool allExact = true;
    for (const std::string& value : tags) {
      mentioned = mentioned || value.find(file.ETag) != std::string::npos || Trimmed(value) == "*";
      allExact = allExact && (Trimmed(value) == file.ETag || Trimmed(value) == "W/" + file.ETag);
    }
    if (notModified && !mentioned) std::abort();
    // ...and lines that each name exactly the file's tag always get one.
    if (allExact && !notModified) std::abort();
  } else if (dates.Count() == 1) {
    const auto since = cw::ParseHttpDate(Trimmed(dates.Get(0)));
    if (notModified != (since && *since >= lastModified)) std::abort();
  } else if (notModified) {
    std::abort();
  }

  const std::string range = cw::RangeInForce(request, file);
  const std::string asked = request.HeaderValue("Range");
  if (range != asked && !range.empty()) std::abort();
  if (conditions.Count() == 0 && range != asked) std::abort();
  if (conditions.Count() == 1 && !asked.empty()) {
    const std::string_view condition = Trimmed(conditions.Get(0));
    const bool namesFile =
        condition == file.ETag || (!condition.starts_with('"') && !condition.starts_with("W/") &&
                                   cw::ParseHttpDate(condition) == lastModified);
    if (namesFile != (range == asked)) std::abort();
  }
  if (conditions.Count() > 1 && !range.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t end = input.find('\n');
  const std::string_view date = input.substr(0, end);
  input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  CheckRead(date);

  // The file's modification time: the date of the first line when it has
  // one, so that conditions naming it are easy to reach.
  const std::int64_t lastModified = cw::ParseHttpDate(date).value_or(784111777);
  cw::TCwHeaderList request;
  while (!input.empty() && request.Count() < MaxLines) {
    const std::size_t lineEnd = input.find('\n');
    std::string_view line = input.substr(0, lineEnd);
    input.remove_prefix(lineEnd == std::string_view::npos ? input.size() : lineEnd + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    request.Add(std::string(line));
  }
  CheckConditions(request, Clamped(lastModified));
  return 0;
}
