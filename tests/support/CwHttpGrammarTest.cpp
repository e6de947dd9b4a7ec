/*
 * Tests the HTTP grammar helpers: which texts are tokens, ASCII-only case folding and comparison,
 * trimming of optional white space, and reading and writing quoted strings. The last test runs
 * both directions, so that what QuoteString and QuoteIfNeeded write, ReadQuotedString reads back
 * whole.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/CwHttpGrammar.h"

#include "support/CwGlobal.h"

namespace cw {
namespace {

// The second row holds every punctuation byte a token may have, plus the ends of each digit and
// letter range; the rows after it each add one byte that must be refused.
TEST(CwHttpGrammarTest, Tokens) {
  struct Case {
    std::string text;
    bool token;
  } cases[] = {
      {"Content-Length", true},
      {"!#$%&'*+-.^_`|~09azAZ", true},
      {"", false},
      {"Bad Name", false},
      {"Name ", false},
      {"\tName", false},
      {"a:b", false},
      {"X(y)", false},
      {"a\"b", false},
      {"a/b", false},
      {"a\\b", false},
      {"a{b}", false},
      {"a\x01", false},
      {"a\x7F", false},
      // A byte of UTF-8 text is no token character, whatever the locale says.
      {"caf\xC3\xA9", false},
      {std::string("a\0b", 3), false},
  };
  // The text is printed in quotes so that leading or trailing blanks show in a failure.
  for (const auto& c : cases) EXPECT_EQ(IsToken(c.text), c.token) << "\"" << c.text << "\"";
}

TEST(CwHttpGrammarTest, CaseFoldsOnlyAsciiLetters) {
  struct Case {
    const char* name;
    std::string a, b;
    bool same;
  } cases[] = {
      {"equal", "Host", "Host", true},
      {"case differs", "CONTENT-Length", "content-length", true},
      {"prefix only", "Host", "Hos", false},
      {"empty pair", "", "", true},
      // Letters of the two cases are 32 apart; so are "@" and "`", "[" and
      // "{", "^" and "~": a careless fold would make these equal.
      {"non-letters 32 apart", "@[^", "`{~", false},
      {"high bytes compare exactly", "\xC4", "\xE4", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualsAsciiNoCase(c.a, c.b), c.same) << c.name;
    // Both orders are checked, so the comparison must be symmetric.
    EXPECT_EQ(EqualsAsciiNoCase(c.b, c.a), c.same) << c.name << ", swapped";
    // The published comparison of whole texts is the same rule.
    EXPECT_EQ(SameTextNoCase(c.a, c.b), c.same) << c.name << ", SameTextNoCase";
  }
  // Only A to Z change: "@" and "[" sit just outside that range, and the high byte passes through
  // as it is.
  EXPECT_EQ(AsciiLower("GET /A@[\xC4]"), "get /a@[\xC4]");
  EXPECT_EQ(AsciiUpper("get /a`{\xE4}"), "GET /A`{\xE4}");
  // The prefix may equal the whole text, a text shorter than the prefix fails, and a backquote
  // against "@" fails though the two are 32 apart.
  EXPECT_TRUE(StartsWithAsciiNoCase("http/1.1", "HTTP/"));
  EXPECT_TRUE(StartsWithAsciiNoCase("HTTP/", "HTTP/"));
  EXPECT_FALSE(StartsWithAsciiNoCase("HTTP", "HTTP/"));
  EXPECT_FALSE(StartsWithAsciiNoCase("HTTP`1", "HTTP@"));
}

TEST(CwHttpGrammarTest, TrimsSpacesAndTabsOnly) {
  struct Case {
    std::string text, both, trailing;
  } cases[] = {
      {" \t value \t ", "value", " \t value"},
      {"a b", "a b", "a b"},
      {"", "", ""},
      {" \t ", "", ""},
      // Line ends and other controls are no optional white space: a value
      // that holds them must not look clean once trimmed.
      {"\r\nvalue\r\n", "\r\nvalue\r\n", "\r\nvalue\r\n"},
      {"\x0Bvalue\x0C", "\x0Bvalue\x0C", "\x0Bvalue\x0C"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimOptionalWhitespace(c.text), c.both) << "\"" << c.text << "\"";
    // The trailing trim leaves the front alone, so the first row keeps its leading blank and tab.
    EXPECT_EQ(TrimTrailingWhitespace(c.text), c.trailing) << "\"" << c.text << "\"";
  }
}

// Length counts the bytes read from the opening quote through the closing one, so a caller can go
// on after it. For "a,b"; q=1 that is quote, a, comma, b, quote: 5, and "; q=1" is left.
TEST(CwHttpGrammarTest, ReadsOneQuotedString) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> value;
    // Left at 0 in rows that expect no reading, where it is never compared.
    std::size_t length = 0;
  } cases[] = {
      {"plain", "\"abc\"", "abc", 5},
      {"stops at its closing quote", "\"a,b\"; q=1", "a,b", 5},
      {"empty", "\"\"rest", "", 2},
      {"escaped quote", R"("a\"b")", "a\"b", 6},
      {"escaped backslash before the close", R"("a\\")", "a\\", 5},
      {"any escaped character stands for itself", R"("\a\ ")", "a ", 6},
      {"tab and UTF-8 bytes", "\"\t\xC3\xA9\"", "\t\xC3\xA9", 5},
      {"no opening quote", "abc\"", std::nullopt},
      {"empty text", "", std::nullopt},
      {"no closing quote", "\"abc", std::nullopt},
      {"escaped closing quote only", R"("abc\")", std::nullopt},
      {"backslash at the end", "\"abc\\", std::nullopt},
      {"line end inside", "\"a\r\nb\"", std::nullopt},
      {"escaped line end", "\"a\\\nb\"", std::nullopt},
      {"NUL inside", std::string("\"a\0b\"", 5), std::nullopt},
      {"DEL inside", "\"a\x7F\"", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<QuotedStringReading> reading = ReadQuotedString(c.text);
    // ASSERT, not EXPECT: on a mismatch the reading cannot be dereferenced, so the test stops.
    ASSERT_EQ(reading.has_value(), c.value.has_value()) << c.name;
    if (!reading) continue;
    EXPECT_EQ(reading->Value, *c.value) << c.name;
    EXPECT_EQ(reading->Length, c.length) << c.name;
  }
}

TEST(CwHttpGrammarTest, QuotesWhatReadsBackTheSame) {
  struct Case {
    std::string value, quoted, whenNeeded;
  } cases[] = {
      {"CorvaneWebServer", "\"CorvaneWebServer\"", "CorvaneWebServer"},
      {"", "\"\"", "\"\""},
      {"a b", "\"a b\"", "\"a b\""},
      {"say \"hi\"", R"("say \"hi\"")", R"("say \"hi\"")"},
      {"C:\\web", R"("C:\\web")", R"("C:\\web")"},
      // A header cannot carry these at all: left out, never passed on.
      {"a\r\nSet-Cookie: x", "\"aSet-Cookie: x\"", "\"aSet-Cookie: x\""},
  };
  for (const auto& c : cases) {
    // QuoteString always quotes, escaping quote and backslash; QuoteIfNeeded leaves a token bare,
    // and the empty value, being no token, is quoted.
    EXPECT_EQ(QuoteString(c.value), c.quoted) << c.value;
    EXPECT_EQ(QuoteIfNeeded(c.value), c.whenNeeded) << c.value;
    const std::optional<QuotedStringReading> back = ReadQuotedString(c.quoted);
    ASSERT_TRUE(back.has_value()) << c.value;
    // The reader must take the whole quoted text, no more and no less.
    EXPECT_EQ(back->Length, c.quoted.size()) << c.value;
    // Line-end bytes are dropped when quoting, so that row cannot read back its value and is
    // skipped here.
    if (c.value.find('\r') == std::string::npos) EXPECT_EQ(back->Value, c.value);
  }
}

}  // namespace
}  // namespace cw
