#pragma once

// Dates as HTTP writes them. Written always as the fixed form
// "Sun, 06 Nov 1994 08:49:37 GMT": English names and UTC whatever the
// process's locale and time zone, since a client compares the text it got
// back byte for byte (If-Range). Read in the three forms clients still send:
// that one, the obsolete "Sunday, 06-Nov-94 08:49:37 GMT" and the C
// library's "Sun Nov  6 08:49:37 1994".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cw {

// Seconds since 1970-01-01 00:00:00 UTC. Moments outside the years 0001 to
// 9999, which four digits cannot write, are written as the nearest end.
std::string FormatHttpDate(std::int64_t seconds);

// Seconds since 1970-01-01 00:00:00 UTC, or none for any text that is not
// exactly one of the three forms naming a date and time that exist. Names
// and "GMT" are matched with their letter case, as HTTP defines them; the
// day name is not checked against the date. A leap second (60) counts as
// the first second of the next minute.
std::optional<std::int64_t> ParseHttpDate(std::string_view text);

}  // namespace cw
