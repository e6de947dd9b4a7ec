#include <gtest/gtest.h>

#include "support/CwJsonText.h"

namespace cw {
namespace {

// Catches a quote or backslash that would end the string early, a control
// byte left raw (invalid JSON), and bytes that are not UTF-8 passed through
// (a strict parser refuses the whole file) or valid ones mangled.
TEST(CwJsonText, QuotesHostileText) {
  struct Case {
    std::string_view text;
    const char* quoted;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\path", "\"C:\\\\path\""},
      {"a\r\nb\tc", "\"a\\r\\nb\\tc\""},
      {std::string_view("nul\0x", 5), "\"nul\\u0000x\""},
      {"\x1b[31m\x7f", "\"\\u001b[31m\\u007f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad \xff end", "\"bad \\ufffd end\""},
      {"cut \xe2\x82", "\"cut \\ufffd\\ufffd\""},
      {"overlong \xc0\xaf", "\"overlong \\ufffd\\ufffd\""},
      {"surrogate \xed\xa0\x80", "\"surrogate \\ufffd\\ufffd\\ufffd\""},
      {"</script>", "\"</script>\""},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonQuoted(c.text), c.quoted) << c.quoted;
}

// Catches a missing or doubled comma between members and elements, at every
// depth, and numbers written in a form JSON does not allow.
TEST(CwJsonText, WritesNestedValues) {
  TCwJsonWriter json;
  json.BeginObject();
  json.Key("list");
  json.BeginArray();
  json.Number(std::int64_t{-1});
  json.BeginObject();
  json.EndObject();
  json.String("x");
  json.EndArray();
  json.Key("times");
  json.BeginArray();
  json.Number(1.5);
  json.Number(2.0);
  json.Number(0.0004);
  json.Number(1.0 / 0.0);
  json.EndArray();
  json.Key("ok");
  json.Bool(false);
  json.Key("empty");
  json.BeginArray();
  json.EndArray();
  json.EndObject();
  EXPECT_EQ(json.Text(),
            "{\"list\":[-1,{},\"x\"],\"times\":[1.5,2,0,0],\"ok\":false,\"empty\":[]}");
}

}  // namespace
}  // namespace cw
