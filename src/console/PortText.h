#pragma once

// The port text, judged by one rule wherever it comes from: the command
// line, the console's settings and the window's port field. A port text is
// decimal digits only; it names a port when its number is at most 65535.
// Anything else is not a port text: the field never keeps it, the command
// line refuses it, and a start given one falls back to the default port.

#include <cstdint>
#include <string>
#include <string_view>

namespace cw {

// The scheme's own ports: what the port field starts with, and what ticking
// "Use SSL" (or --ssl) puts there.
inline constexpr std::int32_t DefaultPort = 80;
inline constexpr std::int32_t DefaultTlsPort = 443;
inline constexpr std::int32_t HighestPort = 65535;

// A character the port text may hold: the ASCII digits only, not every
// character the toolkit calls a digit. Taking char32_t lets the window ask
// about any character it is given.
constexpr bool IsPortTextCharacter(char32_t c) noexcept {
  return c >= U'0' && c <= U'9';
}

// DefaultPort, or DefaultTlsPort with TLS, as a port text.
std::string DefaultPortText(bool tls = false);

// What the field keeps when the operator leaves it: the default port for a
// text that is empty once blanks are trimmed, else the text as it is.
std::string PortTextOnLeaving(std::string_view text);

struct PortReading {
  enum class Kind { Port, NotAPortText, OutOfRange };
  Kind Result = Kind::NotAPortText;
  // Set only for a Port. 0 asks the system for a free port.
  std::int32_t Port = 0;
};

// An empty text is not a port text; digits too many for 64 bits are out of
// range like any other number above 65535.
PortReading ReadPortText(std::string_view text) noexcept;

}  // namespace cw
