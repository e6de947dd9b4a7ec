#include "support/CwStringList.h"

#include <stdexcept>

#include "support/CwGlobal.h"

namespace cw {

std::size_t TCwStringList::CheckedIndex(std::int32_t index, bool allowEnd) const {
  const std::size_t limit = lines_.size() + (allowEnd ? 1 : 0);
  if (index < 0 || static_cast<std::size_t>(index) >= limit)
    throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
  return static_cast<std::size_t>(index);
}

const std::string& TCwStringList::Get(std::int32_t index) const {
  return lines_[CheckedIndex(index, false)];
}

void TCwStringList::Put(std::int32_t index, std::string line) {
  lines_[CheckedIndex(index, false)] = std::move(line);
}

std::string TCwStringList::Take(std::int32_t index) {
  return std::move(lines_[CheckedIndex(index, false)]);
}

std::int32_t TCwStringList::Add(std::string line) {
  lines_.push_back(std::move(line));
  return Count() - 1;
}

void TCwStringList::Insert(std::int32_t index, std::string line) {
  const std::size_t at = CheckedIndex(index, true);
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
}

void TCwStringList::Delete(std::int32_t index) {
  lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(CheckedIndex(index, false)));
}

std::int32_t TCwStringList::IndexOf(std::string_view line) const {
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (SameTextNoCase(lines_[i], line)) return static_cast<std::int32_t>(i);
  }
  return -1;
}

namespace {

std::string_view NameOf(std::string_view line) {
  const std::size_t equals = line.find('=');
  return equals == std::string_view::npos ? line : line.substr(0, equals);
}

}  // namespace

std::int32_t TCwStringList::IndexOfName(std::string_view name) const {
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const std::string_view line = lines_[i];
    // A line without "=" has no name=value pair and so no name to match.
    if (line.find('=') != std::string_view::npos && SameTextNoCase(NameOf(line), name))
      return static_cast<std::int32_t>(i);
  }
  return -1;
}

std::string TCwStringList::NameAt(std::int32_t index) const {
  const std::string& line = Get(index);
  return line.find('=') == std::string::npos ? std::string() : std::string(NameOf(line));
}

std::string TCwStringList::ValueAt(std::int32_t index) const {
  const std::string& line = Get(index);
  const std::size_t equals = line.find('=');
  return equals == std::string::npos ? std::string() : line.substr(equals + 1);
}

std::string TCwStringList::Value(std::string_view name) const {
  const std::int32_t index = IndexOfName(name);
  return index < 0 ? std::string() : ValueAt(index);
}

void TCwStringList::SetValue(std::string_view name, std::string_view value) {
  const std::int32_t index = IndexOfName(name);
  if (value.empty()) {
    if (index >= 0) Delete(index);
    return;
  }
  std::string line = std::string(name) + "=" + std::string(value);
  if (index >= 0)
    Put(index, std::move(line));
  else
    Add(std::move(line));
}

std::string TCwStringList::Text() const {
  std::string text;
  for (const auto& line : lines_) {
    text += line;
    text += "\r\n";
  }
  return text;
}

}  // namespace cw
