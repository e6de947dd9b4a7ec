#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/CwHTTPRequestInfo.h"

namespace cw {
namespace {

TEST(CwHTTPRequestInfoTest, DecodeParams) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"two pairs", "a=1&b=2", {"a=1", "b=2"}},
      {"trailing ampersand", "a=1&", {"a=1", ""}},
      {"double ampersand", "a=1&&b=2", {"a=1", "", "b=2"}},
      {"plus and escapes", "name=J+D%26x&v=%3D", {"name=J D&x", "v=="}},
      {"encoded equals in the name", "a%3Db=c", {"a=b=c"}},
      {"body and query joined", "a=1\r\nq=2", {"a=1\r\nq=2"}},
  };
  TCwHTTPRequestInfo request;
  request.ParamList().Add("stale=1");
  for (const Case& c : cases) {
    request.DecodeParams(c.text);
    EXPECT_EQ(request.ParamList().Lines(), c.lines) << c.name;
  }
}

TEST(CwHTTPRequestInfoTest, FreshRequest) {
  TCwHTTPRequestInfo request;
  EXPECT_FALSE(request.HasCredentials());
  EXPECT_EQ(request.LinkedSession(), nullptr);
  EXPECT_TRUE(request.RawParams().empty());
  EXPECT_TRUE(request.HeaderLines().UnfoldOnRead());
  EXPECT_EQ(request.RequestCookies().Count(), 0);
}

}  // namespace
}  // namespace cw
