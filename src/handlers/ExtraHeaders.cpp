#include "handlers/ExtraHeaders.h"

#include <span>
#include <utility>

#include "handlers/CrossOrigin.h"
#include "http/CwByteRange.h"
#include "http/CwFileValidators.h"
#include "http/CwHTTPResponseInfo.h"
#include "support/CwHttpGrammar.h"

namespace cw {

namespace {

// What the server writes itself, in some answer or under some option, as
// each writer publishes it: an extra line would contradict the server's
// own, and a second Content-Length or Transfer-Encoding would let a client
// or a proxy read the body differently from the server.
struct WrittenNames {
  std::span<const std::string_view> Names;
  std::string_view Hint;
};
const WrittenNames Writers[] = {
    {TCwHTTPResponseInfo::WrittenHeaderNames, ""},
    {ValidatorHeaderNames, ""},
    {ByteRangeHeaderNames, ""},
    {CrossOriginHeaderNames, " (use --cors)"},
    {IsolationHeaderNames, " (use --isolate)"},
};
// Where a name's hint differs from its writer's.
constexpr std::pair<std::string_view, std::string_view> OwnHints[] = {
    {"Content-Type", " (the MIME table chooses it)"},
    {"Vary", " (with --cors)"},
};

std::string WrittenByServer(std::string_view name, std::string_view hint) {
  for (const auto& [hinted, ownHint] : OwnHints)
    if (hinted == name) hint = ownHint;
  return std::string(name) + " is written by the server itself" + std::string(hint);
}

}  // namespace

std::string ReadExtraHeader(std::string_view line, ExtraHeader& header) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return "a header needs the form \"Name: value\"";
  const std::string_view name = line.substr(0, colon);
  if (!IsToken(name))
    return "the header name \"" + std::string(name) +
           "\" is not an HTTP token (letters, digits and !#$%&'*+-.^_`|~ only)";
  const std::string_view value = TrimOptionalWhitespace(line.substr(colon + 1));
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\r' || c == '\n') return "the value of " + std::string(name) + " holds CR or LF";
    if ((byte < 0x20 && c != '\t') || byte == 0x7F)
      return "the value of " + std::string(name) + " holds a control character";
  }
  for (const WrittenNames& writer : Writers)
    for (const std::string_view written : writer.Names)
      if (EqualsAsciiNoCase(name, written)) return WrittenByServer(written, writer.Hint);
  header.Name = std::string(name);
  header.Value = std::string(value);
  return {};
}

std::string ExtraHeaderLine(const ExtraHeader& header) {
  return header.Name + ": " + header.Value;
}

void AddExtraHeaders(const std::vector<ExtraHeader>& headers, TCwHTTPResponseInfo& ResponseInfo) {
  for (const ExtraHeader& header : headers) ResponseInfo.HeaderLines().Add(ExtraHeaderLine(header));
}

}  // namespace cw
