/*
 * Fills the %s and %d placeholders of a format text from a list of FormatArg values, each turning
 * itself into text whether it holds a string or an integer.
 */
#include "support/CwFormat.h"

namespace cw {

std::string FormatArg::AsText() const {
  if (const auto* text = std::get_if<std::string>(&value_)) return *text;
  return std::to_string(std::get<std::int64_t>(value_));
}

std::string FormatText(std::string_view format, std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 16);
  auto next = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    // Either placeholder takes the next argument whatever it holds; a % at the end or before any
    // other letter is copied as it stands.
    if (c == '%' && i + 1 < format.size()) {
      const char kind = format[i + 1];
      if (kind == 's' || kind == 'd') {
        if (next != args.end()) out += (next++)->AsText();
        ++i;
        continue;
      }
      if (kind == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

}  // namespace cw
