#include "handlers/CrossOrigin.h"

#include "http/CwHTTPRequestInfo.h"
#include "http/CwHTTPResponseInfo.h"
#include "support/CwHttpGrammar.h"

namespace cw {

namespace {

constexpr std::size_t MaxRequestedHeadersLength = 4096;

}  // namespace

void PutCrossOriginHeaders(const TCwOriginRules& rules, const TCwHTTPRequestInfo& RequestInfo,
                           TCwHTTPResponseInfo& ResponseInfo) {
  TCwHeaderList& headers = ResponseInfo.HeaderLines();
  headers.PutHeader("Vary", "Origin");
  if (AllowsAnyOrigin(rules)) {
    headers.PutHeader("Access-Control-Allow-Origin", "*");
    return;
  }
  const std::string origin = RequestInfo.HeaderLines().HeaderValue("Origin");
  if (!IsAllowedOrigin(origin, rules)) return;
  headers.PutHeader("Access-Control-Allow-Origin", origin);
  headers.PutHeader("Access-Control-Allow-Credentials", "true");
}

bool IsPreflightAllowed(const TCwOriginRules& rules, const TCwHTTPRequestInfo& RequestInfo) {
  const std::string origin = RequestInfo.HeaderLines().HeaderValue("Origin");
  return origin.empty() || AllowsAnyOrigin(rules) || IsAllowedOrigin(origin, rules);
}

void AnswerPreflight(const TCwHTTPRequestInfo& RequestInfo, TCwHTTPResponseInfo& ResponseInfo) {
  ResponseInfo.SetStatus(204);
  // A 204 has no body, so it has no type and no length either.
  ResponseInfo.SetMediaType("");
  ResponseInfo.SetBodyLength(std::nullopt);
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
