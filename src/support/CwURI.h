#pragma once

// Purely textual splitting of a URI into its parts: nothing is decoded,
// validated or normalised beyond turning back-slashes into slashes.

#include <string>
#include <string_view>

namespace cw {

struct TCwUriParts {
  std::string UriProtocol;  // text before "://"; empty for a relative URI
  std::string UriHost;      // host of an absolute URI
  std::string UriPort;      // port text of an absolute URI, as written
  std::string UriPath;      // up to and including the last "/"; always begins with "/"
  std::string UriDocument;  // after the last "/", without the fragment
  std::string UriBookmark;  // after the first "#" of the document
};

class TCwURI {
 public:
  TCwURI() = default;
  explicit TCwURI(std::string_view uri);
  virtual ~TCwURI() = default;

  static TCwUriParts ParseUriParts(std::string_view uri);
  static void NormalizeSlashes(std::string& text);

  const std::string& Uri() const { return uri_; }
  const std::string& UriProtocol() const { return parts_.UriProtocol; }
  const std::string& UriHost() const { return parts_.UriHost; }
  const std::string& UriPort() const { return parts_.UriPort; }
  const std::string& UriPath() const { return parts_.UriPath; }
  const std::string& UriDocument() const { return parts_.UriDocument; }
  const std::string& UriBookmark() const { return parts_.UriBookmark; }

 private:
  std::string uri_;
  TCwUriParts parts_;
};

}  // namespace cw
