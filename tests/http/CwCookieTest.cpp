/*
 * Checks the text a TCwCookie renders, copying between cookies with Assign, and how
 * TCwCookieCollection parses a Cookie request header and looks names up. Each case runs the real
 * parser or renderer and compares exact strings, so the expected values below fix the attribute
 * order, what is left out and how odd input is split.
 */
#include "http/CwCookie.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cw {
namespace {

TEST(CwCookieTest, CookieTextVariants) {
  struct Case {
    const char* name;
    TCwCookie cookie;
    std::string expected;
  };
  // Runs a setup lambda on a fresh cookie and returns it, so each configured cookie can sit in the
  // const case array.
  const auto make = [](auto&& setup) {
    TCwCookie cookie;
    setup(cookie);
    return cookie;
  };
  // CookieText always writes Version="1", puts Domain before it and everything else after it, and
  // writes the value exactly as given. Max-Age appears for 0 but not for a default-constructed
  // cookie.
  const Case cases[] = {
      {"name and value only", make([](TCwCookie& c) {
         c.SetName("a");
         c.SetValue("1");
       }),
       "a=1; Version=\"1\""},
      {"all empty", TCwCookie(), "=; Version=\"1\""},
      {"session cookie", make([](TCwCookie& c) {
         c.SetName("CWHTTPSESSIONID");
         c.SetValue("abc");
         c.SetPath("/");
         c.SetMaxAge(600);
       }),
       "CWHTTPSESSIONID=abc; Version=\"1\"; Path=/; Max-Age=600"},
      {"max-age zero", make([](TCwCookie& c) {
         c.SetName("a");
         c.SetMaxAge(0);
       }),
       "a=; Version=\"1\"; Max-Age=0"},
      {"every piece in order", make([](TCwCookie& c) {
         c.SetName("n");
         c.SetValue("v w;x");
         c.SetDomain("d.test");
         c.SetPath("/p");
         c.SetMaxAge(5);
         c.SetComment("note");
         c.SetSecure(true);
       }),
       "n=v w;x; Domain=d.test; Version=\"1\"; Path=/p; Max-Age=5; Comment=note; Secure"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.cookie.CookieText(), c.expected) << c.name;
}

TEST(CwCookieTest, AssignCopiesEveryField) {
  TCwCookie source;
  source.SetName("n");
  source.SetValue("v");
  source.SetDomain("d");
  source.SetComment("c");
  source.SetPath("/p");
  source.SetMaxAge(7);
  source.SetSecure(true);
  TCwCookie target;
  // Comparing the rendered text covers every field CookieText writes, so a field that Assign
  // skipped would show up as a difference.
  target.Assign(source);
  EXPECT_EQ(target.CookieText(), source.CookieText());
}

// The four fields the parser fills in. The defaulted == and the operator<< below let EXPECT_EQ
// compare whole vectors and print them when they differ.
struct Parsed {
  std::string name, value, path, domain;
  bool operator==(const Parsed&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Parsed& p) {
  return out << "{" << p.name << "|" << p.value << "|" << p.path << "|" << p.domain << "}";
}

// Worked examples: "a= 1 ;b=2" keeps " 1 " untrimmed. A $ pair before any cookie becomes a cookie
// itself. $path and $DOMAIN after a cookie set that cookie's fields whatever their case, and
// $Other is dropped. "word; a=1" gives one cookie named "word; a", because a name runs up to the
// next '='.
TEST(CwCookieTest, ParseCookieHeaderCases) {
  struct Case {
    const char* name;
    std::string header;
    std::vector<Parsed> cookies;
  } cases[] = {
      {"two pairs", "a=1; b=2", {{"a", "1", "", ""}, {"b", "2", "", ""}}},
      {"value not trimmed", "a= 1 ;b=2", {{"a", " 1 ", "", ""}, {"b", "2", "", ""}}},
      {"attributes after a cookie, any case",
       "$Version=\"1\"; a=1; $path=/x; $DOMAIN=d.test; $Other=z; b=2",
       {{"$Version", "1", "", ""}, {"a", "1", "/x", "d.test"}, {"b", "2", "", ""}}},
      {"dollar pair before any cookie is a cookie", "$Path=/p", {{"$Path", "/p", "", ""}}},
      {"quoted value keeps semicolon",
       "a=\"x;y\"; b=2",
       {{"a", "x;y", "", ""}, {"b", "2", "", ""}}},
      {"doubled quote inside quotes", "a=\"x\"\"y\"", {{"a", "x\"y", "", ""}}},
      {"text after closing quote skipped",
       "a=\"x\"junk; b=2",
       {{"a", "x", "", ""}, {"b", "2", "", ""}}},
      {"unterminated quote ends the parse", "a=\"x; b=2", {{"a", "x; b=2", "", ""}}},
      {"lone word swallowed into next name", "word; a=1", {{"word; a", "1", "", ""}}},
      {"empty name", "=v", {{"", "v", "", ""}}},
      {"no equals at all", "just words", {}},
      {"empty text", "", {}},
      {"trailing semicolon", "a=1;", {{"a", "1", "", ""}}},
      {"value with equals", "a=b=c", {{"a", "b=c", "", ""}}},
  };
  for (const auto& c : cases) {
    TCwCookieCollection collection;
    collection.ParseCookieHeader(c.header);
    std::vector<Parsed> got;
    for (std::int32_t i = 0; i < collection.Count(); ++i) {
      const TCwCookie& cookie = collection.CookieAt(i);
      got.push_back({cookie.Name(), cookie.Value(), cookie.Path(), cookie.Domain()});
    }
    EXPECT_EQ(got, c.cookies) << c.name;
  }
}

TEST(CwCookieTest, FindCookieIndexFromStart) {
  TCwCookieCollection collection;
  collection.ParseCookieHeader("a=1; B=2; b=3");
  // Names match without regard to case, and the search starts at the given index. From 0, "b"
  // finds "B" at 1; from 2, "B" finds "b" at 2; starting at Count() gives -1.
  EXPECT_EQ(collection.FindCookieIndex(0, "b"), 1);
  EXPECT_EQ(collection.FindCookieIndex(2, "B"), 2);
  EXPECT_EQ(collection.FindCookieIndex(0, "c"), -1);
  EXPECT_EQ(collection.FindCookieIndex(3, "a"), -1);
  // CookieAt checks the index and throws instead of reading past the end.
  EXPECT_THROW(collection.CookieAt(3), std::out_of_range);

  // AddCookie appends a cookie whose MaxAge is -1 and hands back a reference to it.
  TCwCookie& added = collection.AddCookie();
  EXPECT_EQ(added.MaxAge(), -1);
  EXPECT_EQ(collection.Count(), 4);
}

}  // namespace
}  // namespace cw
