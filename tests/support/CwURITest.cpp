#include "support/CwURI.h"

#include <gtest/gtest.h>

namespace cw {
namespace {

TEST(CwURITest, ParseUriPartsSplitsEveryPart) {
  struct Case {
    const char* name;
    const char* uri;
    TCwUriParts expected;  // protocol, host, port, path, document, bookmark
  } cases[] = {
      {"empty", "", {"", "", "", "/", "", ""}},
      {"bare file name", "index.html", {"", "", "", "/", "index.html", ""}},
      {"rooted path", "/a/b/c.txt", {"", "", "", "/a/b/", "c.txt", ""}},
      {"folder only", "/a/b/", {"", "", "", "/a/b/", "", ""}},
      {"relative folders", "a/b.txt", {"", "", "", "/a/", "b.txt", ""}},
      {"back-slashes", "\\a\\b\\c.txt", {"", "", "", "/a/b/", "c.txt", ""}},
      {"absolute, all parts",
       "http://www.example.test:8080/dir/sub/page.html#top",
       {"http", "www.example.test", "8080", "/dir/sub/", "page.html", "top"}},
      {"absolute without slash after authority",
       "http://host:81",
       {"http", "host", "81", "/", "", ""}},
      {"absolute without port", "https://host/x", {"https", "host", "", "/", "x", ""}},
      {"empty port after colon", "http://host:/x", {"http", "host", "", "/", "x", ""}},
      {"hash in folder name is no fragment", "/a#b/c", {"", "", "", "/a#b/", "c", ""}},
      {"only the first hash cuts", "/p.html#x#y", {"", "", "", "/", "p.html", "x#y"}},
      {"query kept in document", "/q?a=1", {"", "", "", "/", "q?a=1", ""}},
      {"first scheme mark counts", "ftp://h/a://b", {"ftp", "h", "", "/a://", "b", ""}},
  };
  for (const auto& c : cases) {
    const TCwUriParts parts = TCwURI::ParseUriParts(c.uri);
    EXPECT_EQ(parts.UriProtocol, c.expected.UriProtocol) << c.name;
    EXPECT_EQ(parts.UriHost, c.expected.UriHost) << c.name;
    EXPECT_EQ(parts.UriPort, c.expected.UriPort) << c.name;
    EXPECT_EQ(parts.UriPath, c.expected.UriPath) << c.name;
    EXPECT_EQ(parts.UriDocument, c.expected.UriDocument) << c.name;
    EXPECT_EQ(parts.UriBookmark, c.expected.UriBookmark) << c.name;
  }
}

TEST(CwURITest, ConstructorKeepsNormalisedTextAndParts) {
  const TCwURI uri("http://h:1\\d\\f#b");
  EXPECT_EQ(uri.Uri(), "http://h:1/d/f#b");
  EXPECT_EQ(uri.UriHost(), "h");
  EXPECT_EQ(uri.UriPort(), "1");
  EXPECT_EQ(uri.UriPath(), "/d/");
  EXPECT_EQ(uri.UriDocument(), "f");
  EXPECT_EQ(uri.UriBookmark(), "b");
}

}  // namespace
}  // namespace cw
