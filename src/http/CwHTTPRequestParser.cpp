#include "http/CwHTTPRequestParser.h"

#include <algorithm>
#include <charconv>

#include "support/CwCoder3To4.h"
#include "support/CwGlobal.h"
#include "support/CwResourceStrings.h"
#include "support/CwURI.h"

namespace cw {

namespace {

bool AllDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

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
  for (char& c : line)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  parts.Command = std::move(line);
  return parts;
}

std::int64_t ContentLengthOf(const TCwHTTPRequestInfo& request, std::int64_t maxBody) {
  const std::string header = request.HeaderLines().HeaderValue("Content-Length");
  std::string_view text = TrimText(header);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !AllDigits(text)) return -1;
  const bool zero = std::all_of(text.begin(), text.end(), [](char c) { return c == '0'; });
  if (negative && !zero) throw ECwHTTPRequestRefused(400, msg::HTTPBadContentLength);
  std::int64_t value = 0;
  const std::from_chars_result result =
      std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || value > maxBody)
    throw ECwHTTPRequestRefused(413, msg::HTTPBodyTooLarge);
  return value;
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
  request.SetHasCredentials(!authorization.empty());
  if (!request.HasCredentials()) return;
  const std::size_t blank = authorization.find(' ');
  if (!SameTextNoCase(std::string_view(authorization).substr(0, blank), "Basic"))
    throw ECwHTTPUnsupportedAuthorisationScheme();
  const std::string decoded = DecodeBase64Text(
      blank == std::string::npos ? std::string_view()
                                 : std::string_view(authorization).substr(blank + 1));
  const std::size_t colon = decoded.find(':');
  request.SetAuthUser(decoded.substr(0, colon));
  request.SetAuthPass(colon == std::string::npos ? std::string() : decoded.substr(colon + 1));
}

}  // namespace cw
