#include "support/CwDecimal.h"

#include <charconv>
#include <system_error>

namespace cw {

DecimalReading ReadDecimal(std::string_view text, std::int64_t min, std::int64_t max,
                           DecimalSign sign) noexcept {
  using Kind = DecimalReading::Kind;
  std::string_view digits = text;
  bool negative = false;
  if (sign == DecimalSign::Allowed && !digits.empty() &&
      (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // from_chars would take a "-" of its own after a "+", and stops quietly at
  // the first byte that is not a digit; both are checked here instead.
  if (digits.empty()) return {};
  for (const char c : digits)
    if (c < '0' || c > '9') return {};

  std::int64_t value = 0;
  // The "-" goes to from_chars with the digits, so that the smallest 64-bit
  // number, which has no positive counterpart, still reads.
  const char* first = negative ? digits.data() - 1 : digits.data();
  const std::from_chars_result read = std::from_chars(first, digits.data() + digits.size(), value);
  if (read.ec == std::errc::result_out_of_range)
    return {negative ? Kind::BelowRange : Kind::AboveRange, 0};
  if (value < min) return {Kind::BelowRange, 0};
  if (value > max) return {Kind::AboveRange, 0};
  return {Kind::Number, value};
}

std::optional<std::int64_t> DecimalValue(std::string_view text, std::int64_t min, std::int64_t max,
                                         DecimalSign sign) noexcept {
  const DecimalReading reading = ReadDecimal(text, min, max, sign);
  if (!reading.IsNumber()) return std::nullopt;
  return reading.Value;
}

}  // namespace cw
