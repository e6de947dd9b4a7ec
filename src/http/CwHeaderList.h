#pragma once

// Header lines in wire form (name, ": ", value), one physical line per entry.
// A continuation line (non-empty, starting with a tab or a blank) belongs to
// the nearest line above it that is not one. Names are always compared
// without regard to letter case.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/CwStringList.h"

namespace cw {

class TCwHeaderList : public TCwStringList {
 public:
  // Room for a usual answer's lines, taken once.
  TCwHeaderList() { Reserve(16); }

  const std::string& NameSeparator() const { return nameSeparator_; }
  void SetNameSeparator(const std::string& value);
  bool CaseSensitiveNames() const { return caseSensitiveNames_; }
  void SetCaseSensitiveNames(bool value) { caseSensitiveNames_ = value; }
  bool UnfoldOnRead() const { return unfoldOnRead_; }
  void SetUnfoldOnRead(bool value) { unfoldOnRead_ = value; }
  bool FoldOnWrite() const { return foldOnWrite_; }
  void SetFoldOnWrite(bool value) { foldOnWrite_ = value; }
  std::int32_t FoldWidth() const { return foldWidth_; }
  void SetFoldWidth(std::int32_t value) { foldWidth_ = value; }

  // The text before the first ":", not trimmed; upper-cased unless
  // CaseSensitiveNames; empty for a line without ":".
  std::string NameOfLine(std::int32_t index) const;
  // The text after the name and its ":", joined with its continuation lines
  // while UnfoldOnRead, without leading blanks; empty for a negative index.
  std::string ValueOfLine(std::int32_t index) const;
  // The same appended to out, without a string of its own.
  void AppendValueOfLine(std::int32_t index, std::string& out) const;
  std::int32_t IndexOfHeader(std::string_view name) const;
  std::string HeaderValue(std::string_view name) const;
  // Lines of that name (continuation lines not counted).
  std::int32_t CountOfHeader(std::string_view name) const;
  // Appends the value of every line of that name, in list order.
  void CollectValues(std::string_view name, TCwStringList* destination) const;
  // Calls each with the value of every line of that name, in list order, as
  // ValueOfLine gives it; the view lasts for the call. Copies text only for
  // a value joined from continuation lines.
  template <typename Each>
  void ForEachValue(std::string_view name, Each each) const {
    for (std::int32_t i = 0; i < Count(); ++i) {
      if (!IsLineNamed(i, name)) continue;
      if (unfoldOnRead_ && IsContinuation(i + 1))
        each(std::string_view(ValueOfLine(i)));
      else
        each(OwnValueOfLine(i));
    }
  }
  // Replaces the header in place, appends a new one at the end, or removes
  // it when the value is empty.
  void PutHeader(std::string_view name, std::string_view value);

  // Wraps one header line into physical lines of at most width columns where
  // blanks allow, never inside double quotes; every line after the first
  // begins with a blank.
  static std::vector<std::string> FoldLine(std::string_view line, std::int32_t width,
                                           std::size_t firstBreakFrom = 0);

 private:
  std::string nameSeparator_ = ": ";
  // The separator without its trailing blanks: what ends a name in a line.
  std::string nameMark_ = ":";
  bool caseSensitiveNames_ = false;
  bool unfoldOnRead_ = true;
  bool foldOnWrite_ = true;
  std::int32_t foldWidth_ = 78;

  // NameOfLine without a copy and in the line's own letter case.
  std::string_view RawNameOfLine(std::int32_t index) const;
  // Whether RawNameOfLine equals the name in any letter case, told without
  // searching the line: every lookup asks it of every line.
  bool IsLineNamed(std::int32_t index, std::string_view name) const;
  bool IsContinuation(std::int32_t index) const;
  // The value's text on the line itself, without continuation lines.
  std::string_view OwnValueOfLine(std::int32_t index) const;
  void DeleteContinuations(std::int32_t index);
};

}  // namespace cw
