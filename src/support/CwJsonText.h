#pragma once

// JSON text without a toolkit, for files the headless program writes. A
// string from the network may hold any bytes: control characters, quotes
// and backslashes are escaped, and bytes that are not UTF-8 become U+FFFD,
// so that the text is always valid JSON in UTF-8.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cw {

// The text as a JSON string, quotes included.
std::string JsonQuoted(std::string_view text);

// Writes a JSON value from nested calls; commas and colons are its own.
// Calls out of order (a value where a key belongs) are the caller's fault
// and give invalid JSON, not a crash.
class TCwJsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The name of the next member of the open object.
  void Key(std::string_view name);
  void String(std::string_view value);
  void Number(std::int64_t value);
  // Written with up to three decimals, enough for milliseconds.
  void Number(double value);
  void Bool(bool value);

  const std::string& Text() const noexcept { return text_; }

 private:
  void BeforeValue();

  std::string text_;
  // Per open container: whether it holds an element yet.
  std::vector<bool> filled_;
  bool afterKey_ = false;
};

}  // namespace cw
