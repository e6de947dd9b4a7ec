#include "http/CwFileValidators.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "http/CwHttpDate.h"
#include "support/CwHttpGrammar.h"
#include "support/CwStringList.h"

namespace cw {

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// A byte an entity tag may hold between its quotes.
bool IsTagByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte == 0x21 || (byte >= 0x23 && byte != 0x7F);
}

// Lower-case digits without leading zeros, as std::to_chars writes them;
// by hand, as four of them go into every file answer's tag.
void AppendHex(std::string& text, std::uint64_t value) {
  char digits[16];
  char* const end = digits + sizeof digits;
  char* start = end;
  do {
    *--start = "0123456789abcdef"[value & 0xF];
    value >>= 4;
  } while (value != 0);
  text.append(start, end);
}

// Every value of the lines of that name, joined as one list.
std::string JoinedValues(const TCwHeaderList& headers, std::string_view name, int& lines) {
  TCwStringList values;
  headers.CollectValues(name, &values);
  lines = values.Count();
  std::string joined;
  for (const std::string& value : values) {
    if (!joined.empty()) joined += ", ";
    joined += value;
  }
  return joined;
}

}  // namespace

TCwFileValidators FileValidatorsOf(const struct stat& info, std::int64_t now) {
  // Wraps only for times centuries away, where at worst two versions of a
  // file would share a tag.
  const std::uint64_t nanoseconds = static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000000000u +
                                    static_cast<std::uint64_t>(info.st_mtim.tv_nsec);
  TCwFileValidators validators;
  // Quotes, three dashes and four numbers of at most 16 hex digits: one
  // allocation instead of a string that grows twice.
  validators.ETag.reserve(2 + 3 + 4 * 16);
  validators.ETag = "\"";
  AppendHex(validators.ETag, static_cast<std::uint64_t>(info.st_dev));
  validators.ETag += '-';
  AppendHex(validators.ETag, static_cast<std::uint64_t>(info.st_ino));
  validators.ETag += '-';
  AppendHex(validators.ETag, static_cast<std::uint64_t>(info.st_size));
  validators.ETag += '-';
  AppendHex(validators.ETag, nanoseconds);
  validators.ETag += '"';
  validators.LastModified = std::min<std::int64_t>(info.st_mtim.tv_sec, now);
  return validators;
}

TCwFileValidators FileValidatorsOf(const struct stat& info) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return FileValidatorsOf(info, now);
}

TCwFileValidators FileValidatorsOf(int descriptor) {
  struct stat info {};
  if (::fstat(descriptor, &info) != 0)
    throw std::system_error(errno, std::generic_category(), "fstat");
  return FileValidatorsOf(info);
}

void PutValidatorLines(TCwHeaderList& headers, const TCwFileValidators& validators) {
  headers.PutHeader("Last-Modified", FormatHttpDate(validators.LastModified));
  headers.PutHeader("ETag", validators.ETag);
  headers.PutHeader("Cache-Control", "no-cache");
}

bool NoneMatchNames(std::string_view field, std::string_view etag) {
  field = TrimOptionalWhitespace(field);
  if (field == "*") return true;
  bool named = false;
  std::size_t at = 0;
  while (true) {
    while (at < field.size() && (IsBlank(field[at]) || field[at] == ',')) ++at;
    if (at == field.size()) return named;
    if (field.substr(at, 2) == "W/") at += 2;
    if (at == field.size() || field[at] != '"') return false;
    const std::size_t close = field.find('"', at + 1);
    if (close == std::string_view::npos) return false;
    const std::string_view tag = field.substr(at, close - at + 1);
    if (!std::all_of(tag.begin() + 1, tag.end() - 1, IsTagByte)) return false;
    named = named || tag == etag;
    at = close + 1;
    while (at < field.size() && IsBlank(field[at])) ++at;
    if (at < field.size() && field[at] != ',') return false;
  }
}

bool UnmodifiedSince(std::string_view field, std::int64_t lastModified) {
  const std::optional<std::int64_t> date = ParseHttpDate(TrimOptionalWhitespace(field));
  return date.has_value() && *date >= lastModified;
}

bool RangeStillValid(std::string_view field, const TCwFileValidators& validators) {
  field = TrimOptionalWhitespace(field);
  // A weak tag never vouches for the bytes of a range.
  if (field.substr(0, 2) == "W/") return false;
  if (field.substr(0, 1) == "\"") return field == validators.ETag;
  const std::optional<std::int64_t> date = ParseHttpDate(field);
  return date.has_value() && *date == validators.LastModified;
}

bool IsNotModified(const TCwHeaderList& request, const TCwFileValidators& validators) {
  int lines = 0;
  const std::string tags = JoinedValues(request, "If-None-Match", lines);
  if (lines > 0) return NoneMatchNames(tags, validators.ETag);
  // Two dates cannot be judged; the condition is then ignored.
  const std::string date = JoinedValues(request, "If-Modified-Since", lines);
  return lines == 1 && UnmodifiedSince(date, validators.LastModified);
}

std::string RangeInForce(const TCwHeaderList& request, const TCwFileValidators& validators) {
  std::string range = request.HeaderValue("Range");
  int lines = 0;
  const std::string condition = JoinedValues(request, "If-Range", lines);
  if (lines == 0 || (lines == 1 && RangeStillValid(condition, validators))) return range;
  return {};
}

}  // namespace cw
