#include "http/CwHTTPRequestParser.h"

#include <algorithm>

#include "support/CwCoder3To4.h"
#include "support/CwDecimal.h"
#include "support/CwGlobal.h"
#include "support/CwHttpGrammar.h"
#include "support/CwResourceStrings.h"
#include "support/CwURI.h"

namespace cw {

TCwRequestLine SplitRequestLine(std::string line) {
  const std::size_t lastBlank = line.rfind(' ');
  if (lastBlank == std::string::npos) throw ECwHTTPErrorParsingCommand();
  TCwRequestLine parts;
  parts.Version = line.substr(lastBlank + 1);
  line.resize(lastBlank);
  const std::size_t firstBlank = line.find(' ');
  if (firstBlank != std::string::npos) {
    parts.Target = line.substr(firstBlank + 1);
    line.resize(firstBlank);
  }
  parts.Command = AsciiUpper(line);
  return parts;
}

std::int64_t ContentLengthOf(const TCwHTTPRequestInfo& request, std::int64_t maxBody) {
  const std::string header = request.HeaderLines().HeaderValue("Content-Length");
  // "-0" is a length of 0; any other negative number, however long, is a
  // malformed length, and any number above the limit, however long, too
  // large a body.
  const DecimalReading length = ReadDecimal(TrimText(header), 0, maxBody);
  switch (length.Result) {
    case DecimalReading::Kind::Number:
      return length.Value;
    case DecimalReading::Kind::NotANumber:
      return -1;
    case DecimalReading::Kind::BelowRange:
      throw ECwHTTPRequestRefused(400, msg::HTTPBadContentLength);
    case DecimalReading::Kind::AboveRange:
      break;
  }
  throw ECwHTTPRequestRefused(413, msg::HTTPBodyTooLarge);
}

void FillRequest(TCwHTTPRequestInfo& request, const TCwRequestLine& line, std::string body,
                 bool decodeParams, std::int32_t maxParams) {
  const std::size_t question = line.Target.find('?');
  const std::string pathPart = line.Target.substr(0, question);
  if (question != std::string::npos && question + 1 < line.Target.size()) {
    const std::string_view query = std::string_view(line.Target).substr(question + 1);
    if (!body.empty()) body += "\r\n";
    body += query;
  }
  request.SetRawParams(std::move(body));
  if (decodeParams) {
    // Decoding makes one list entry per piece between "&"s.
    const std::string& raw = request.RawParams();
    if (maxParams >= 0 && !raw.empty() && std::count(raw.begin(), raw.end(), '&') >= maxParams)
      throw ECwHTTPRequestRefused(413, msg::HTTPBodyTooLarge);
    request.DecodeParams(raw);
  }

  TCwStringList cookieValues;
  request.HeaderLines().CollectValues("cookie", &cookieValues);
  for (const std::string& value : cookieValues) request.RequestCookies().ParseCookieHeader(value);

  request.SetRequestHost(request.HeaderLines().HeaderValue("host"));
  request.SetRequestTarget(line.Target);
  request.SetProtocolVersion(line.Version);
  if (pathPart == "*") {
    request.SetRequestPath("*");
  } else {
    const TCwUriParts parts = TCwURI::ParseUriParts(pathPart);
    // Not URL-decoded: a handler sees escapes as the client sent them.
    request.SetRequestPath(parts.UriPath + parts.UriDocument);
    if (!parts.UriHost.empty() && request.RequestHost().empty())
      request.SetRequestHost(parts.UriHost);
  }

  const std::string authorization = request.HeaderLines().HeaderValue("Authorization");
  const std::size_t blank = authorization.find(' ');
  // Another scheme (a Bearer token for a proxied back-end) is not a login
  // to this server: it stays in the headers, and the gate sees no
  // credentials.
  request.SetHasCredentials(
      EqualsAsciiNoCase(std::string_view(authorization).substr(0, blank), "Basic"));
  if (!request.HasCredentials()) return;
  const std::string decoded = DecodeBase64Text(
      blank == std::string::npos ? std::string_view()
                                 : std::string_view(authorization).substr(blank + 1));
  const std::size_t colon = decoded.find(':');
  request.SetAuthUser(decoded.substr(0, colon));
  request.SetAuthPass(colon == std::string::npos ? std::string() : decoded.substr(colon + 1));
}

}  // namespace cw
