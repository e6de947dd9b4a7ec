#pragma once

#include <string>
#include <string_view>

namespace cw {

// Escapes &, <, >, " and ' so that the text can stand in element content and
// in a quoted attribute value without ending either.
std::string HtmlEscape(std::string_view text);

}  // namespace cw
