#pragma once

// The one reader of decimal numbers in texts from outside: headers, request
// lines, session data, service names, addresses, the port text. Each caller
// decides what a text that is not a number, or a number out of its range,
// means to it; the reading itself is the same everywhere.

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace cw {

// Whether one "+" or "-" may come before the digits.
enum class DecimalSign { Forbidden, Allowed };

struct DecimalReading {
  enum class Kind { Number, NotANumber, BelowRange, AboveRange };
  Kind Result = Kind::NotANumber;
  // Set only for a Number.
  std::int64_t Value = 0;

  bool IsNumber() const noexcept { return Result == Kind::Number; }
};

// The whole text as one decimal integer from min to max: an optional sign
// (when allowed), then one or more digits 0-9, and nothing else. Blanks, a
// second sign and anything after the digits make it not a number. A number
// with too many digits for 64 bits is below or above the range by its sign,
// so that a caller can tell "too large" from "malformed".
DecimalReading ReadDecimal(std::string_view text,
                           std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                           std::int64_t max = std::numeric_limits<std::int64_t>::max(),
                           DecimalSign sign = DecimalSign::Allowed) noexcept;

// The number when the text is one within the range; nothing otherwise.
std::optional<std::int64_t> DecimalValue(std::string_view text, std::int64_t min, std::int64_t max,
                                         DecimalSign sign = DecimalSign::Allowed) noexcept;

// The range of the 32-bit integers the engine's fields hold.
inline constexpr std::int64_t Int32Min = std::numeric_limits<std::int32_t>::min();
inline constexpr std::int64_t Int32Max = std::numeric_limits<std::int32_t>::max();

}  // namespace cw
