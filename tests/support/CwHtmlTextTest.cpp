#include <gtest/gtest.h>

#include "support/CwHtmlText.h"

namespace cw {
namespace {

// Catches a character left raw that could end an element or a quoted
// attribute, or an ampersand escaped twice.
TEST(CwHtmlText, EscapesMarkupAndQuotes) {
  struct Case {
    const char* text;
    const char* escaped;
  };
  const Case cases[] = {
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a=\"x\" b='y'", "a=&quot;x&quot; b=&#39;y&#39;"},
      {"&amp;", "&amp;amp;"},
      {"plain /path?x=1", "plain /path?x=1"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(HtmlEscape(c.text), c.escaped) << c.text;
}

}  // namespace
}  // namespace cw
