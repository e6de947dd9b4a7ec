#pragma once

// The texts of local date and time the session pages and events use:
// "YYYY-MM-DD HH:MM:SS" (the date alone at exactly midnight) and the long
// time "HH:MM:SS".

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace cw {

std::string DateTimeText(std::time_t moment);
std::string LongTimeText(std::time_t moment);

// Reads either form of DateTimeText back; none for any other text or for a
// date or time that does not exist.
std::optional<std::time_t> ParseDateTimeText(std::string_view text);

}  // namespace cw
