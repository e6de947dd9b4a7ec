#include "http/CwHeaderList.h"

#include "support/CwGlobal.h"
#include "support/CwHttpGrammar.h"

namespace cw {

void TCwHeaderList::SetNameSeparator(const std::string& value) {
  nameSeparator_ = value;
  nameMark_ = TrimRightText(value);
}

std::string_view TCwHeaderList::RawNameOfLine(std::int32_t index) const {
  const std::string& line = Get(index);
  const std::int32_t colon = FindSubstring(nameMark_, line);
  if (colon == 0) return {};
  return std::string_view(line).substr(0, static_cast<std::size_t>(colon - 1));
}

bool TCwHeaderList::IsLineNamed(std::int32_t index, std::string_view name) const {
  const std::string_view mark = nameMark_;
  if (name.empty() || mark.empty()) return EqualsAsciiNoCase(RawNameOfLine(index), name);
  // Asked only by the loops over the list: the index is in range.
  const std::string_view line = Lines()[static_cast<std::size_t>(index)];
  // The name is the text before the line's first mark: the mark must
  // follow it, and must not begin anywhere before.
  const std::size_t end = name.size();
  if (line.size() < end + mark.size() || line[end] != mark.front() ||
      line.substr(end, mark.size()) != mark)
    return false;
  return EqualsAsciiNoCase(line.substr(0, end), name) &&
         line.substr(0, end + mark.size() - 1).find(mark) == std::string_view::npos;
}

std::string TCwHeaderList::NameOfLine(std::int32_t index) const {
  const std::string_view name = RawNameOfLine(index);
  return caseSensitiveNames_ ? std::string(name) : AsciiUpper(name);
}

bool TCwHeaderList::IsContinuation(std::int32_t index) const {
  if (index < 0 || index >= Count()) return false;
  const std::string& line = Get(index);
  return !line.empty() && (line.front() == '\t' || line.front() == ' ');
}

std::string TCwHeaderList::ValueOfLine(std::int32_t index) const {
  std::string value;
  AppendValueOfLine(index, value);
  return value;
}

std::string_view TCwHeaderList::OwnValueOfLine(std::int32_t index) const {
  const std::string& line = Get(index);
  const std::size_t skip = RawNameOfLine(index).size() + nameMark_.size();
  return skip < line.size() ? TrimLeftText(std::string_view(line).substr(skip))
                            : std::string_view();
}

void TCwHeaderList::AppendValueOfLine(std::int32_t index, std::string& out) const {
  if (index < 0) return;
  const std::size_t start = out.size();
  // Trimmed before the joining rather than after: the same text (a joining
  // blank only follows something kept).
  out += OwnValueOfLine(index);
  if (unfoldOnRead_) {
    for (std::int32_t next = index + 1; IsContinuation(next); ++next) {
      // A value that already ends in white space needs no joining blank.
      if (out.size() > start && out.back() != ' ' && out.back() != '\t') out += ' ';
      out += TrimLeftText(Get(next));
    }
  }
}

std::int32_t TCwHeaderList::IndexOfHeader(std::string_view name) const {
  for (std::int32_t i = 0; i < Count(); ++i) {
    if (IsLineNamed(i, name)) return i;
  }
  return -1;
}

std::string TCwHeaderList::HeaderValue(std::string_view name) const {
  return ValueOfLine(IndexOfHeader(name));
}

std::int32_t TCwHeaderList::CountOfHeader(std::string_view name) const {
  std::int32_t count = 0;
  for (std::int32_t i = 0; i < Count(); ++i) {
    if (IsLineNamed(i, name)) ++count;
  }
  return count;
}

void TCwHeaderList::CollectValues(std::string_view name, TCwStringList* destination) const {
  if (destination == nullptr) return;
  for (std::int32_t i = 0; i < Count(); ++i) {
    if (IsLineNamed(i, name)) destination->Add(ValueOfLine(i));
  }
}

void TCwHeaderList::DeleteContinuations(std::int32_t index) {
  while (IsContinuation(index + 1)) Delete(index + 1);
}

// Continuation lines belong to their line whatever FoldOnWrite says: left
// behind after a replacement they would be read back as part of the new
// value, and after a removal as part of the header above.
void TCwHeaderList::PutHeader(std::string_view name, std::string_view value) {
  std::int32_t index = IndexOfHeader(name);
  if (value.empty()) {
    if (index >= 0) {
      DeleteContinuations(index);
      Delete(index);
    }
    return;
  }
  if (index >= 0) DeleteContinuations(index);
  std::string line;
  line.reserve(name.size() + nameSeparator_.size() + value.size());
  line.append(name).append(nameSeparator_).append(value);
  if (!foldOnWrite_) {
    // A new line goes straight to the end, not as an empty entry replaced.
    if (index < 0)
      Add(std::move(line));
    else
      Put(index, std::move(line));
    return;
  }
  if (index < 0) index = Add(std::string());
  const std::vector<std::string> folded =
      FoldLine(line, foldWidth_, name.size() + nameSeparator_.size());
  Put(index, folded.back());
  for (std::size_t i = 0; i + 1 < folded.size(); ++i)
    Insert(index + static_cast<std::int32_t>(i), folded[i]);
}

namespace {

// Where a line may end: after a blank or tab outside double quotes that
// leaves something other than blanks for the next line. Prefers the last one
// that keeps the line within the limit, else the first one beyond it.
std::size_t BreakPosition(std::string_view text, std::size_t from, std::size_t limit, bool quoted) {
  std::size_t fitting = std::string_view::npos;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const char c = text[k];
    if (c == '"') quoted = !quoted;
    if (quoted || k < from || (c != ' ' && c != '\t')) continue;
    if (TrimTrailingWhitespace(text.substr(k + 1)).empty()) break;
    if (k + 1 <= limit)
      fitting = k;
    else
      return fitting != std::string_view::npos ? fitting : k;
  }
  return fitting;
}

bool EndsQuoted(std::string_view text, bool quoted) {
  for (const char c : text) {
    if (c == '"') quoted = !quoted;
  }
  return quoted;
}

}  // namespace

std::vector<std::string> TCwHeaderList::FoldLine(std::string_view line, std::int32_t width,
                                                 std::size_t firstBreakFrom) {
  const auto limit = static_cast<std::size_t>(width > 1 ? width : 1);
  std::vector<std::string> pieces;
  bool quoted = false;
  bool firstSegment = true;
  // Line breaks already in the text are kept as breaks, even inside quotes.
  while (true) {
    const std::size_t crlf = line.find("\r\n");
    const std::string_view segment = line.substr(0, crlf);
    std::string text = firstSegment ? std::string(segment) : " " + std::string(segment);
    std::size_t from = firstSegment ? firstBreakFrom : 1;
    while (text.size() > limit) {
      const std::size_t at = BreakPosition(text, from, limit, quoted);
      if (at == std::string::npos) break;
      pieces.emplace_back(TrimTrailingWhitespace(std::string_view(text).substr(0, at + 1)));
      text = " " + text.substr(at + 1);
      from = 1;
      quoted = false;  // breaks never fall inside quotes
    }
    quoted = EndsQuoted(text, quoted);
    const std::string_view last = TrimTrailingWhitespace(text);
    // A blank-only continuation would read as the empty line that ends a
    // header block.
    if (firstSegment || !TrimLeftText(last).empty()) pieces.emplace_back(last);
    if (crlf == std::string_view::npos) break;
    line.remove_prefix(crlf + 2);
    firstSegment = false;
  }
  return pieces;
}

}  // namespace cw
