#include "support/CwURI.h"

#include "support/CwGlobal.h"

namespace cw {

TCwURI::TCwURI(std::string_view uri) {
  if (uri.empty()) return;
  uri_ = std::string(uri);
  NormalizeSlashes(uri_);
  parts_ = ParseUriParts(uri_);
}

// A UTF-8 system has no double-byte lead bytes, and no UTF-8 continuation
// byte can equal the back-slash, so every back-slash byte is a back-slash.
void TCwURI::NormalizeSlashes(std::string& text) {
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
}

TCwUriParts TCwURI::ParseUriParts(std::string_view uri) {
  TCwUriParts parts;
  std::string rest(uri);
  NormalizeSlashes(rest);

  const std::int32_t schemeEnd = FindSubstring("://", rest);
  if (schemeEnd > 0) {
    parts.UriProtocol = rest.substr(0, static_cast<std::size_t>(schemeEnd - 1));
    rest.erase(0, static_cast<std::size_t>(schemeEnd - 1) + 3);
    std::string authority = CutToken(rest, "/", true);
    parts.UriHost = CutToken(authority, ":", true);
    parts.UriPort = authority;
  }

  const std::int32_t lastSlash = LastPosOf("/", rest);
  parts.UriPath = rest.substr(0, static_cast<std::size_t>(lastSlash));
  parts.UriDocument = rest.substr(static_cast<std::size_t>(lastSlash));
  if (parts.UriPath.empty() || parts.UriPath.front() != '/') parts.UriPath = '/' + parts.UriPath;

  parts.UriBookmark = parts.UriDocument;
  parts.UriDocument = CutToken(parts.UriBookmark, "#", true);
  return parts;
}

}  // namespace cw
