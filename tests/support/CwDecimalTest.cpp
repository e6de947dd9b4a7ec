#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "support/CwDecimal.h"

namespace cw {
namespace {

using Kind = DecimalReading::Kind;

constexpr std::int64_t Min64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t Max64 = std::numeric_limits<std::int64_t>::max();

std::string KindName(Kind kind) {
  switch (kind) {
    case Kind::Number:
      return "number";
    case Kind::NotANumber:
      return "not a number";
    case Kind::BelowRange:
      return "below range";
    case Kind::AboveRange:
      return "above range";
  }
  return "?";
}

// Each row is a text some caller meets: a header, a version, a count, a
// port. A reader that stops at the first non-digit, skips blanks, takes two
// signs or wraps on overflow fails one of them.
TEST(CwDecimalTest, ReadsTheWholeTextAsOneNumberInRange) {
  struct Case {
    const char* name;
    std::string text;
    std::int64_t min, max;
    DecimalSign sign;
    Kind kind;
    std::int64_t value;
  } cases[] = {
      {"digits", "8080", 0, 65535, DecimalSign::Forbidden, Kind::Number, 8080},
      {"leading zeros", "007", 0, 65535, DecimalSign::Forbidden, Kind::Number, 7},
      {"zero", "0", 0, 0, DecimalSign::Allowed, Kind::Number, 0},
      {"top of range", "65535", 0, 65535, DecimalSign::Forbidden, Kind::Number, 65535},
      {"one above", "65536", 0, 65535, DecimalSign::Forbidden, Kind::AboveRange, 0},
      {"plus allowed", "+80", Min64, Max64, DecimalSign::Allowed, Kind::Number, 80},
      {"plus forbidden", "+80", Min64, Max64, DecimalSign::Forbidden, Kind::NotANumber, 0},
      {"minus allowed", "-5", Int32Min, Int32Max, DecimalSign::Allowed, Kind::Number, -5},
      {"minus below range", "-5", 0, Max64, DecimalSign::Allowed, Kind::BelowRange, 0},
      {"minus forbidden", "-5", Min64, Max64, DecimalSign::Forbidden, Kind::NotANumber, 0},
      {"minus zero", "-0", 0, 10, DecimalSign::Allowed, Kind::Number, 0},
      {"empty", "", Min64, Max64, DecimalSign::Allowed, Kind::NotANumber, 0},
      {"sign alone", "+", Min64, Max64, DecimalSign::Allowed, Kind::NotANumber, 0},
      {"two signs", "+-5", Min64, Max64, DecimalSign::Allowed, Kind::NotANumber, 0},
      {"doubled sign", "--5", Min64, Max64, DecimalSign::Allowed, Kind::NotANumber, 0},
      {"leading blank", " 80", Min64, Max64, DecimalSign::Allowed, Kind::NotANumber, 0},
      {"trailing blank", "80 ", Min64, Max64, DecimalSign::Allowed, Kind::NotANumber, 0},
      {"blank after sign", "- 5", Min64, Max64, DecimalSign::Allowed, Kind::NotANumber, 0},
      {"letter inside", "8o", Min64, Max64, DecimalSign::Allowed, Kind::NotANumber, 0},
      {"hexadecimal", "0x10", Min64, Max64, DecimalSign::Allowed, Kind::NotANumber, 0},
      {"fraction", "1.5", Min64, Max64, DecimalSign::Allowed, Kind::NotANumber, 0},
      {"non-ASCII digit", "\xD9\xA3", Min64, Max64, DecimalSign::Allowed, Kind::NotANumber, 0},
      {"above 32 bits", "2147483648", Int32Min, Int32Max, DecimalSign::Allowed, Kind::AboveRange,
       0},
      {"largest 64-bit", "9223372036854775807", Min64, Max64, DecimalSign::Allowed, Kind::Number,
       Max64},
      {"smallest 64-bit", "-9223372036854775808", Min64, Max64, DecimalSign::Allowed, Kind::Number,
       Min64},
      {"too long for 64 bits", "99999999999999999999", Min64, Max64, DecimalSign::Allowed,
       Kind::AboveRange, 0},
      {"too long, negative", "-99999999999999999999", Min64, Max64, DecimalSign::Allowed,
       Kind::BelowRange, 0},
  };
  for (const auto& c : cases) {
    const DecimalReading reading = ReadDecimal(c.text, c.min, c.max, c.sign);
    EXPECT_EQ(KindName(reading.Result), KindName(c.kind)) << c.name;
    EXPECT_EQ(reading.Value, c.value) << c.name;
    EXPECT_EQ(DecimalValue(c.text, c.min, c.max, c.sign),
              c.kind == Kind::Number ? std::optional<std::int64_t>(c.value) : std::nullopt)
        << c.name;
  }
}

}  // namespace
}  // namespace cw
