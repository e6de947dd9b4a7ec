#include "handlers/CrossOrigin.h"

#include "http/CwHTTPRequestInfo.h"
#include "http/CwHTTPResponseInfo.h"
#include "support/CwHttpGrammar.h"

namespace cw {

namespace {

// Scheme, host and port: far below this. A longer value is no origin.
constexpr std::size_t MaxOriginLength = 2048;
constexpr std::size_t MaxRequestedHeadersLength = 4096;

bool IsPlausibleOrigin(std::string_view origin) {
  if (origin.empty() || origin.size() > MaxOriginLength) return false;
  for (const char c : origin) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F) return false;
  }
  return true;
}

}  // namespace

void PutCrossOriginHeaders(const TCwHTTPRequestInfo& RequestInfo,
                           TCwHTTPResponseInfo& ResponseInfo) {
  TCwHeaderList& headers = ResponseInfo.HeaderLines();
  headers.PutHeader("Vary", "Origin");
  const std::string origin = RequestInfo.HeaderLines().HeaderValue("Origin");
  if (!IsPlausibleOrigin(origin)) return;
  headers.PutHeader("Access-Control-Allow-Origin", origin);
  headers.PutHeader("Access-Control-Allow-Credentials", "true");
}

void AnswerPreflight(const TCwHTTPRequestInfo& RequestInfo, TCwHTTPResponseInfo& ResponseInfo) {
  ResponseInfo.SetStatus(204);
  // A 204 has no body, so it has no type and no length either.
  ResponseInfo.SetMediaType("");
  ResponseInfo.SetBodyLength(-2);
  TCwHeaderList& headers = ResponseInfo.HeaderLines();
  headers.PutHeader("Access-Control-Allow-Methods", "GET, HEAD, POST");
  const std::string requested =
      RequestInfo.HeaderLines().HeaderValue("Access-Control-Request-Headers");
  if (requested.size() <= MaxRequestedHeadersLength)
    headers.PutHeader("Access-Control-Allow-Headers", TokenListOrEmpty(requested));
  headers.PutHeader("Access-Control-Max-Age", "600");
}

void PutIsolationHeaders(TCwHTTPResponseInfo& ResponseInfo) {
  TCwHeaderList& headers = ResponseInfo.HeaderLines();
  headers.PutHeader("Cross-Origin-Opener-Policy", "same-origin");
  headers.PutHeader("Cross-Origin-Embedder-Policy", "require-corp");
}

std::string TokenListOrEmpty(std::string_view text) {
  std::string list;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = TrimOptionalWhitespace(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // Empty items are allowed in a list ("a, , b").
    if (item.empty()) continue;
    if (!IsToken(item)) return {};
    if (!list.empty()) list += ", ";
    list += item;
  }
  return list;
}

}  // namespace cw
