#pragma once

// The system's format routine: %s takes a text, %d a decimal integer, filled
// in order. Arguments beyond the placeholders are ignored; a placeholder with
// no argument left is dropped. "%%" gives one percent sign.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace cw {

class FormatArg {
 public:
  FormatArg(std::string_view text) : value_(std::string(text)) {}
  FormatArg(const std::string& text) : value_(text) {}
  FormatArg(const char* text) : value_(std::string(text ? text : "")) {}
  template <typename Int>
    requires std::is_integral_v<Int>
  FormatArg(Int number) : value_(static_cast<std::int64_t>(number)) {}

  std::string AsText() const;

 private:
  std::variant<std::string, std::int64_t> value_;
};

std::string FormatText(std::string_view format, std::initializer_list<FormatArg> args);

}  // namespace cw
