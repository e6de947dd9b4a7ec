#pragma once

// The single-page app fallback: a browser that opens a client-side route
// (/app/settings) asks the server for a file that does not exist; the app's
// index.html must answer it, so that the app's own router takes over. A
// missing script, style sheet or image still gets 404: its path has an
// extension, and a browser does not ask for it as HTML.

#include <string_view>

namespace cw {

class TCwHTTPRequestInfo;

// True for a GET or HEAD whose path's last segment has no extension and
// whose Accept allows text/html. The path is the decoded request path.
bool WantsSinglePageFallback(const TCwHTTPRequestInfo& RequestInfo, std::string_view path);

// Whether an Accept header allows text/html: text/html, text/* or */* with a
// quality above zero; an absent header allows everything.
bool AcceptsHtml(std::string_view accept, bool present);

}  // namespace cw
