#pragma once

// Cross-origin answers for pages served from another origin (a development
// server on another port, a file opened from elsewhere), and the isolation
// headers that let a page use SharedArrayBuffer.
//
// With cross-origin requests on, an answer to a request from an allowed
// origin (a local one, or one the operator lists) allows exactly that
// origin, with credentials, so that Basic authentication and the session
// cookie work across origins; any other origin is not named, so its pages
// read nothing. With "*" among the operator's origins every answer allows
// any origin, without credentials. Every answer says that it varies by
// Origin, so that no cache hands one origin's answer to another. A
// preflight (OPTIONS) is answered here without the authentication gate:
// browsers never send credentials with one.

#include <string>
#include <string_view>

#include "http/CwAllowedOrigins.h"

namespace cw {

class TCwHTTPRequestInfo;
class TCwHTTPResponseInfo;

// Access-Control-Allow-Origin, -Allow-Credentials and Vary.
void PutCrossOriginHeaders(const TCwOriginRules& rules, const TCwHTTPRequestInfo& RequestInfo,
                           TCwHTTPResponseInfo& ResponseInfo);
// Every name PutCrossOriginHeaders and AnswerPreflight write.
inline constexpr std::string_view CrossOriginHeaderNames[] = {"Vary",
                                                              "Access-Control-Allow-Origin",
                                                              "Access-Control-Allow-Credentials",
                                                              "Access-Control-Allow-Methods",
                                                              "Access-Control-Allow-Headers",
                                                              "Access-Control-Max-Age"};

// False for a preflight from an origin that is not allowed: it gets 403
// and no cross-origin headers. A request without Origin is no preflight
// of a page's and passes.
bool IsPreflightAllowed(const TCwOriginRules& rules, const TCwHTTPRequestInfo& RequestInfo);

// 204 for OPTIONS: the allowed methods (GET, HEAD, POST), the request
// headers the preflight asked for when they form a list of tokens, and how
// long the browser may keep the answer. Expects PutCrossOriginHeaders done.
void AnswerPreflight(const TCwHTTPRequestInfo& RequestInfo, TCwHTTPResponseInfo& ResponseInfo);

// Cross-Origin-Opener-Policy: same-origin and
// Cross-Origin-Embedder-Policy: require-corp.
void PutIsolationHeaders(TCwHTTPResponseInfo& ResponseInfo);
inline constexpr std::string_view IsolationHeaderNames[] = {"Cross-Origin-Opener-Policy",
                                                            "Cross-Origin-Embedder-Policy"};

// The text when it is a comma-separated list of HTTP tokens (blanks around
// the items allowed), normalised to "a, b"; none otherwise.
std::string TokenListOrEmpty(std::string_view text);

}  // namespace cw
