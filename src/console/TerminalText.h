#pragma once

#include <string>
#include <string_view>

namespace cw {

// A log line made safe for a terminal: a request path must not be able to
// move the cursor, recolour or retitle the operator's terminal. Control
// characters (C0, DEL, and C1 written in UTF-8) and bytes that are not valid
// UTF-8 become escapes: \t, \r, \n, or \xNN; a backslash is doubled so that
// an escape in the output always means an escaped byte. Valid UTF-8 text
// passes unchanged.
std::string EscapeForTerminal(std::string_view line);

}  // namespace cw
