/*
 * Decides whether a request that found no file should get the single page's HTML instead: only GET
 * or HEAD, only when the last path segment holds no dot, and only when the Accept header admits
 * HTML.
 */
#include "handlers/SinglePageFallback.h"

#include <string>

#include "http/CwHTTPRequestInfo.h"
#include "support/CwHttpGrammar.h"

namespace cw {

namespace {

// "q=0", "q=0.0", "q=0.000": the client refuses the range.
bool IsZeroQuality(std::string_view parameter) {
  parameter = TrimOptionalWhitespace(parameter);
  // Matches "q=0", "Q=0" and "q=0.000", but not "q=0.5" or "q=1".
  if (parameter.size() < 3 || AsciiLower(parameter[0]) != 'q' || parameter[1] != '=') return false;
  const std::string_view value = parameter.substr(2);
  if (value.empty() || value[0] != '0') return false;
  for (const char c : value.substr(1))
    if (c != '.' && c != '0') return false;
  return true;
}

}  // namespace

bool AcceptsHtml(std::string_view accept, bool present) {
  // A missing Accept header accepts everything; a present but empty one lets the loop end at once
  // and returns false.
  if (!present) return true;
  while (!accept.empty()) {
    const std::size_t comma = accept.find(',');
    std::string_view item = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    const std::size_t semicolon = item.find(';');
    const std::string_view range = TrimOptionalWhitespace(item.substr(0, semicolon));
    if (!EqualsAsciiNoCase(range, "text/html") && !EqualsAsciiNoCase(range, "text/*") &&
        range != "*/*")
      continue;
    bool refused = false;
    // Any zero quality among an item's parameters refuses that item: "text/html;level=1;q=0" is
    // refused.
    for (std::string_view rest = semicolon == std::string_view::npos ? std::string_view()
                                                                     : item.substr(semicolon + 1);
         !rest.empty();) {
      const std::size_t next = rest.find(';');
      refused = refused || IsZeroQuality(rest.substr(0, next));
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    }
    if (!refused) return true;
  }
  return false;
}

bool WantsSinglePageFallback(const TCwHTTPRequestInfo& RequestInfo, std::string_view path) {
  const std::string& method = RequestInfo.RequestMethod();
  if (method != "GET" && method != "HEAD") return false;
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // "/app/user.json" ends in "user.json" and is left alone, while "/v1.2/users" ends in "users"
  // and may fall back.
  if (last.find('.') != std::string_view::npos) return false;
  const TCwHeaderList& headers = RequestInfo.HeaderLines();
  return AcceptsHtml(headers.HeaderValue("Accept"), headers.IndexOfHeader("Accept") >= 0);
}

}  // namespace cw
