#include "handlers/ExtraHeaders.h"

#include <algorithm>
#include <array>

#include "http/CwHTTPResponseInfo.h"
#include "support/CwGlobal.h"

namespace cw {

namespace {

// What the server writes itself, in some answer or under some option. A
// second Content-Length or Transfer-Encoding would let a client or a proxy
// read the body differently from the server; the rest would contradict
// lines the server puts there.
struct OwnHeader {
  std::string_view Name;
  std::string_view Hint;
};
constexpr std::array OwnHeaders = {
    OwnHeader{"Content-Length", ""},
    OwnHeader{"Transfer-Encoding", ""},
    OwnHeader{"Connection", ""},
    OwnHeader{"Keep-Alive", ""},
    OwnHeader{"Content-Type", " (the MIME table chooses it)"},
    OwnHeader{"Content-Range", ""},
    OwnHeader{"Accept-Ranges", ""},
    OwnHeader{"Server", ""},
    OwnHeader{"Date", ""},
    OwnHeader{"Set-Cookie", ""},
    OwnHeader{"WWW-Authenticate", ""},
    OwnHeader{"Last-Modified", ""},
    OwnHeader{"ETag", ""},
    OwnHeader{"Cache-Control", ""},
    OwnHeader{"Vary", " (with --cors)"},
    OwnHeader{"Access-Control-Allow-Origin", " (use --cors)"},
    OwnHeader{"Access-Control-Allow-Credentials", " (use --cors)"},
    OwnHeader{"Access-Control-Allow-Methods", " (use --cors)"},
    OwnHeader{"Access-Control-Allow-Headers", " (use --cors)"},
    OwnHeader{"Access-Control-Max-Age", " (use --cors)"},
    OwnHeader{"Cross-Origin-Opener-Policy", " (use --isolate)"},
    OwnHeader{"Cross-Origin-Embedder-Policy", " (use --isolate)"},
};

bool IsTokenCharacter(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) ==
         std::string_view::npos;
}

}  // namespace

bool IsHttpToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return IsTokenCharacter(static_cast<unsigned char>(c));
  });
}

std::string ReadExtraHeader(std::string_view line, ExtraHeader& header) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return "a header needs the form \"Name: value\"";
  const std::string_view name = line.substr(0, colon);
  if (!IsHttpToken(name))
    return "the header name \"" + std::string(name) +
           "\" is not an HTTP token (letters, digits and !#$%&'*+-.^_`|~ only)";
  const std::string_view value = TrimBlanks(line.substr(colon + 1));
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\r' || c == '\n') return "the value of " + std::string(name) + " holds CR or LF";
    if ((byte < 0x20 && c != '\t') || byte == 0x7F)
      return "the value of " + std::string(name) + " holds a control character";
  }
  for (const OwnHeader& own : OwnHeaders)
    if (SameTextNoCase(name, own.Name))
      return std::string(own.Name) + " is written by the server itself" + std::string(own.Hint);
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
