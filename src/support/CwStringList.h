#pragma once

// An ordered list of text lines with the name=value conventions the engine
// uses for parameters, session data and type tables: a line's name is the
// text before its first "=", its value the text after; names are looked up
// without regard to letter case, and the first matching line wins.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace cw {

class TCwStringList {
 public:
  TCwStringList() = default;
  TCwStringList(std::initializer_list<std::string> lines) : lines_(lines) {}

  std::int32_t Count() const { return static_cast<std::int32_t>(lines_.size()); }
  bool Empty() const { return lines_.empty(); }
  // Index outside the list raises std::out_of_range.
  const std::string& Get(std::int32_t index) const;
  const std::string& operator[](std::int32_t index) const { return Get(index); }
  void Put(std::int32_t index, std::string line);
  // Moves the line out, leaving an empty one in its place.
  std::string Take(std::int32_t index);
  std::int32_t Add(std::string line);
  void Reserve(std::size_t lines) { lines_.reserve(lines); }
  void Insert(std::int32_t index, std::string line);
  void Delete(std::int32_t index);
  void Clear() { lines_.clear(); }

  // Index of the first line equal to the text ignoring letter case; -1 when none.
  std::int32_t IndexOf(std::string_view line) const;

  // name=value access.
  std::int32_t IndexOfName(std::string_view name) const;
  std::string NameAt(std::int32_t index) const;
  std::string ValueAt(std::int32_t index) const;
  // Value of the first line with that name; empty when there is none.
  std::string Value(std::string_view name) const;
  // Replaces the value of the first line with that name or appends a line;
  // an empty value removes the line.
  void SetValue(std::string_view name, std::string_view value);

  // The lines, each followed by CR LF.
  std::string Text() const;

  const std::vector<std::string>& Lines() const { return lines_; }
  auto begin() const { return lines_.begin(); }
  auto end() const { return lines_.end(); }

 private:
  std::vector<std::string> lines_;

  std::size_t CheckedIndex(std::int32_t index, bool allowEnd) const;
};

}  // namespace cw
