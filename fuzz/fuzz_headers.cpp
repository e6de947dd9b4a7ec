// Request header lines come straight from the client: every lookup the
// request cycle makes (by name, with continuation lines unfolded) must agree
// with the line-by-line view, whatever the bytes; a quoted string in a value
// quotes again into one that reads back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/CwHeaderList.h"
#include "support/CwGlobal.h"
#include "support/CwHttpGrammar.h"
#include "support/CwStringList.h"

namespace {

// As many lines as the server takes in one header block.
constexpr std::int32_t MaxLines = 101;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  cw::TCwHeaderList headers;
  while (!input.empty() && headers.Count() < MaxLines) {
    const std::size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    headers.Add(std::string(line));
  }

  for (std::int32_t i = 0; i < headers.Count(); ++i) {
    const std::string name = headers.NameOfLine(i);
    for (char c : name)
      if ((c >= 'a' && c <= 'z') || c == ':') std::abort();
    const std::string value = headers.ValueOfLine(i);
    if (!value.empty() && static_cast<unsigned char>(value.front()) <= ' ') std::abort();
    if (const auto quoted = cw::ReadQuotedString(value)) {
      const std::string again = cw::QuoteString(quoted->Value);
      const auto back = cw::ReadQuotedString(again);
      if (!back || back->Length != again.size() || back->Value != quoted->Value) std::abort();
    }

    // The first line of a name is found, and it is this one or an earlier one.
    const std::int32_t first = headers.IndexOfHeader(name);
    if (first < 0 || first > i) std::abort();
    if (!cw::SameTextNoCase(headers.NameOfLine(first), name)) std::abort();
    if (headers.HeaderValue(name) != headers.ValueOfLine(first)) std::abort();

    cw::TCwStringList values;
    headers.CollectValues(name, &values);
    std::int32_t named = 0;
    for (std::int32_t k = 0; k < headers.Count(); ++k)
      if (cw::SameTextNoCase(headers.NameOfLine(k), name)) ++named;
    if (values.Count() != named || values.Get(0) != headers.ValueOfLine(first)) std::abort();
  }
  return 0;
}
