#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tls/CwPlainHttpRefusal.h"

namespace cw {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The link names this server only: a Host header of ours (any case, with or
// without a port) gives our own spelling of it; anything else, a missing or
// hostile one included, gives the address the client reached.
TEST(CwPlainHttpRefusalTest, TheLinkUsesTheHostHeaderOnlyWhenItIsOneOfOurs) {
  const std::vector<std::string> ours{"localhost", "devbox", "192.168.1.20"};
  struct Case {
    const char* name;
    const char* head;
    const char* host;
  } cases[] = {
      {"ours with a port", "GET / HTTP/1.1\r\nHost: localhost:8443\r\n\r\n", "localhost"},
      {"ours in capitals", "GET / HTTP/1.1\r\nhOsT:  DEVBOX \r\n\r\n", "devbox"},
      {"an address of ours", "GET / HTTP/1.1\r\nHost: 192.168.1.20:443\r\n\r\n", "192.168.1.20"},
      {"a foreign name", "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", "10.0.0.5"},
      {"markup", "GET / HTTP/1.1\r\nHost: <script>alert(1)</script>\r\n\r\n", "10.0.0.5"},
      {"no Host header", "GET / HTTP/1.0\r\n\r\n", "10.0.0.5"},
      {"a Host header cut short", "GET / HTTP/1.1\r\nHost", "10.0.0.5"},
      {"Host in the request line only", "GET /Host:localhost HTTP/1.0\r\n\r\n", "10.0.0.5"},
      {"an IPv6 literal", "GET / HTTP/1.1\r\nHost: [::1]:443\r\n\r\n", "10.0.0.5"},
      {"empty", "", "10.0.0.5"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PlainHttpRefusalHost(c.head, "10.0.0.5", ours), c.host) << c.name;
}

TEST(CwPlainHttpRefusalTest, TheAnswerIsAComplete400PageWithTheHttpsLink) {
  const std::string answer = PlainHttpRefusal("localhost", 8443);
  ASSERT_THAT(answer, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_THAT(answer, HasSubstr("\r\nConnection: close\r\n"));
  const std::size_t body = answer.find("\r\n\r\n") + 4;
  EXPECT_THAT(answer,
              HasSubstr("\r\nContent-Length: " + std::to_string(answer.size() - body) + "\r\n"));
  EXPECT_THAT(answer.substr(body), HasSubstr("<a href=\"https://localhost:8443/\">"));
  EXPECT_THAT(answer, EndsWith("</html>\n"));
}

// The host is ours by then, but the page escapes it all the same.
TEST(CwPlainHttpRefusalTest, TheHostIsEscapedInThePage) {
  const std::string answer = PlainHttpRefusal("a\"<b>", 1);
  EXPECT_THAT(answer, Not(HasSubstr("<b>")));
  EXPECT_THAT(answer, HasSubstr("a&quot;&lt;b&gt;"));
}

}  // namespace
}  // namespace cw
