#include "http/CwHttpDate.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

namespace cw {

namespace {

using namespace std::chrono;

constexpr std::array<std::string_view, 7> DayNames = {"Sun", "Mon", "Tue", "Wed",
                                                      "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> LongDayNames = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> MonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr std::int64_t FirstWritable =
    duration_cast<seconds>(sys_days{year{1} / January / 1}.time_since_epoch()).count();
constexpr std::int64_t LastWritable =
    duration_cast<seconds>(sys_days{year{9999} / December / 31}.time_since_epoch()).count() + 86399;

// Reads a date form from left to right; every step fails on the first byte
// that does not fit, and a failed cursor stays failed.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : rest_(text) {}

  Cursor& Literal(std::string_view expected) {
    if (ok_ && rest_.substr(0, expected.size()) == expected)
      rest_.remove_prefix(expected.size());
    else
      ok_ = false;
    return *this;
  }
  // Exactly `count` ASCII digits.
  Cursor& Digits(std::size_t count, int& value) {
    value = 0;
    if (!ok_ || rest_.size() < count) {
      ok_ = false;
      return *this;
    }
    for (std::size_t i = 0; i < count; ++i) {
      const char c = rest_[i];
      if (c < '0' || c > '9') {
        ok_ = false;
        return *this;
      }
      value = value * 10 + (c - '0');
    }
    rest_.remove_prefix(count);
    return *this;
  }
  // One of the names; `index` is its place in the list.
  template <std::size_t N>
  Cursor& Name(const std::array<std::string_view, N>& names, int& index) {
    if (ok_) {
      for (std::size_t i = 0; i < N; ++i) {
        if (rest_.substr(0, names[i].size()) == names[i]) {
          rest_.remove_prefix(names[i].size());
          index = static_cast<int>(i);
          return *this;
        }
      }
    }
    ok_ = false;
    return *this;
  }
  // "HH:MM:SS".
  Cursor& Time(int& hour, int& minute, int& second) {
    return Digits(2, hour).Literal(":").Digits(2, minute).Literal(":").Digits(2, second);
  }
  // The asctime day: two digits, or a blank and one digit.
  Cursor& PaddedDay(int& day) {
    if (ok_ && !rest_.empty() && rest_.front() == ' ') return Literal(" ").Digits(1, day);
    return Digits(2, day);
  }

  // Every byte was read and every step fitted.
  bool Complete() const { return ok_ && rest_.empty(); }

 private:
  std::string_view rest_;
  bool ok_ = true;
};

struct Fields {
  int day = 0;
  int month = 0;
  int year = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

std::optional<std::int64_t> SecondsOf(const Fields& f) {
  const year_month_day date{year{f.year}, month{static_cast<unsigned>(f.month + 1)},
                            day{static_cast<unsigned>(f.day)}};
  // Year 0 would read as a moment no date we write can name.
  if (f.year < 1 || !date.ok() || f.hour > 23 || f.minute > 59 || f.second > 60)
    return std::nullopt;
  return duration_cast<seconds>(sys_days{date}.time_since_epoch()).count() + f.hour * 3600 +
         f.minute * 60 + f.second;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool ReadFixdate(std::string_view text, Fields& f) {
  int weekday = 0;
  return Cursor(text)
      .Name(DayNames, weekday)
      .Literal(", ")
      .Digits(2, f.day)
      .Literal(" ")
      .Name(MonthNames, f.month)
      .Literal(" ")
      .Digits(4, f.year)
      .Literal(" ")
      .Time(f.hour, f.minute, f.second)
      .Literal(" GMT")
      .Complete();
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
bool ReadObsoleteForm(std::string_view text, Fields& f) {
  int weekday = 0;
  int shortYear = 0;
  const bool read = Cursor(text)
                        .Name(LongDayNames, weekday)
                        .Literal(", ")
                        .Digits(2, f.day)
                        .Literal("-")
                        .Name(MonthNames, f.month)
                        .Literal("-")
                        .Digits(2, shortYear)
                        .Literal(" ")
                        .Time(f.hour, f.minute, f.second)
                        .Literal(" GMT")
                        .Complete();
  f.year = shortYear < 70 ? 2000 + shortYear : 1900 + shortYear;
  return read;
}

// "Sun Nov  6 08:49:37 1994"
bool ReadAsctime(std::string_view text, Fields& f) {
  int weekday = 0;
  return Cursor(text)
      .Name(DayNames, weekday)
      .Literal(" ")
      .Name(MonthNames, f.month)
      .Literal(" ")
      .PaddedDay(f.day)
      .Literal(" ")
      .Time(f.hour, f.minute, f.second)
      .Literal(" ")
      .Digits(4, f.year)
      .Complete();
}

}  // namespace

std::string FormatHttpDate(std::int64_t secondsSinceEpoch) {
  const sys_seconds moment{seconds{std::clamp(secondsSinceEpoch, FirstWritable, LastWritable)}};
  const sys_days dayStart = floor<days>(moment);
  const year_month_day date{dayStart};
  const hh_mm_ss time{moment - dayStart};
  const weekday dayOfWeek{dayStart};
  // Put together by hand: a formatted print costs more than the rest of a
  // small file's head.
  std::string text;
  text.reserve(29);
  const auto digits = [&text](unsigned value, int count) {
    char place[4];
    for (int i = count - 1; i >= 0; --i, value /= 10)
      place[i] = static_cast<char>('0' + value % 10);
    text.append(place, static_cast<std::size_t>(count));
  };
  text += DayNames[dayOfWeek.c_encoding()];
  text += ", ";
  digits(static_cast<unsigned>(date.day()), 2);
  text += ' ';
  text += MonthNames[static_cast<unsigned>(date.month()) - 1];
  text += ' ';
  digits(static_cast<unsigned>(static_cast<int>(date.year())), 4);
  text += ' ';
  digits(static_cast<unsigned>(time.hours().count()), 2);
  text += ':';
  digits(static_cast<unsigned>(time.minutes().count()), 2);
  text += ':';
  digits(static_cast<unsigned>(time.seconds().count()), 2);
  text += " GMT";
  return text;
}

std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
  for (const auto read : {ReadFixdate, ReadObsoleteForm, ReadAsctime}) {
    Fields f;
    if (read(text, f)) return SecondsOf(f);
  }
  return std::nullopt;
}

}  // namespace cw
