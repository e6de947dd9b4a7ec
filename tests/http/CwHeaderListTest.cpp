/*
 * Tests how TCwHeaderList finds, reads, writes and folds header lines. Each test builds a list by
 * adding raw lines in order. It then checks either the values that lookups return or the stored
 * lines themselves. The tests cover lookups that ignore case and join continuation lines, a
 * changed name separator, values collected across repeated headers, and PutHeader replacing,
 * removing or folding a header in place.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/CwHeaderList.h"

namespace cw {
namespace {

// Adds each line as given, so a line starting with a blank is stored as a line of its own; only
// reads treat it as part of the header above.
TCwHeaderList ListOf(std::initializer_list<std::string> lines) {
  TCwHeaderList list;
  for (const auto& line : lines) list.Add(line);
  return list;
}

// Returns the stored lines as they are, folded continuations included, so expectations can compare
// whole lists.
std::vector<std::string> LinesOf(const TCwHeaderList& list) {
  return list.Lines();
}

// Each case gets a fresh list, so no case's lines leak into another's lookup.
TEST(CwHeaderListTest, HeaderValueLookupAndUnfolding) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    const char* asked;
    std::string expected;
  } cases[] = {
      {"any case", {"Content-Type:   text/plain"}, "CONTENT-TYPE", "text/plain"},
      {"lower-case line", {"host: a.test"}, "Host", "a.test"},
      {"first of two", {"X: 1", "x: 2"}, "X", "1"},
      {"missing", {"X: 1"}, "Y", ""},
      {"name is not trimmed", {"Host : a.test"}, "Host", ""},
      {"name with its blank", {"Host : a.test"}, "Host ", "a.test"},
      {"continuation joined with one blank", {"X: a", "   b", "Y: c"}, "X", "a b"},
      {"tab continuation", {"X: a", "\tb"}, "X", "a b"},
      {"value ending in blank joins without another", {"X: a ", "   b"}, "X", "a b"},
      {"two continuations", {"X: a", " b", " c"}, "X", "a b c"},
      {"empty value takes continuation", {"X:", " b"}, "X", "b"},
      {"empty line ends continuation", {"X: a", "", " b"}, "X", "a"},
      {"trailing blanks of value kept", {"X: a  "}, "X", "a  "},
      {"control characters before value dropped", {"X:\t\x01 a"}, "X", "a"},
      {"colon inside value", {"Host: a.test:8080"}, "host", "a.test:8080"},
      // A line's name ends at its first colon, whatever follows the asked one.
      {"asked name holding a colon", {"A:B: 1"}, "A:B", ""},
      {"asked name beginning a longer one", {"Hosts: a.test"}, "Host", ""},
      {"asked name longer than the line", {"X"}, "XY", ""},
  };
  for (const auto& c : cases) {
    TCwHeaderList list;
    for (const auto& line : c.lines) list.Add(line);
    EXPECT_EQ(list.HeaderValue(c.asked), c.expected) << c.name;
  }
}

// By default NameOfLine returns the name in upper case, and an empty name for a line with no
// colon; an index of -1 is out of range and gives an empty value.
TEST(CwHeaderListTest, NamesAndValuesOfLines) {
  TCwHeaderList list = ListOf({"Content-Length: 5", "no colon here", " continued"});
  EXPECT_EQ(list.NameOfLine(0), "CONTENT-LENGTH");
  EXPECT_EQ(list.NameOfLine(1), "");
  EXPECT_EQ(list.ValueOfLine(-1), "");
  list.SetCaseSensitiveNames(true);
  EXPECT_EQ(list.NameOfLine(0), "Content-Length");
  EXPECT_EQ(list.IndexOfHeader("content-length"), 0);  // lookups ignore case regardless

  // With unfolding off, " b" is not joined to the line above, so the value stays "a" rather than
  // "a b".
  TCwHeaderList raw = ListOf({"X: a", " b"});
  raw.SetUnfoldOnRead(false);
  EXPECT_EQ(raw.HeaderValue("x"), "a");
}

TEST(CwHeaderListTest, LookupsEndNamesAtTheSeparatorSet) {
  // The separator's trimmed form ends a name; a default ": " must not stay
  // behind after a change.
  TCwHeaderList list = ListOf({"A = 1", "B: 2", "C=D = 3"});
  // Once the separator is " = ", the line "B: 2" no longer has a name "B", and PutHeader writes
  // new lines with the whole separator, blanks included.
  list.SetNameSeparator(" = ");
  EXPECT_EQ(list.HeaderValue("a"), "1");
  EXPECT_EQ(list.IndexOfHeader("B"), -1);
  EXPECT_EQ(list.CountOfHeader("C=D"), 1);
  list.PutHeader("E", "5");
  EXPECT_EQ(list.Lines().back(), "E = 5");
  EXPECT_EQ(list.HeaderValue("e"), "5");
}

// Values are appended after what the destination already holds; the continuation " c=3" joins its
// own line's value with one blank.
TEST(CwHeaderListTest, CollectValuesAppendsEveryMatchInOrder) {
  const TCwHeaderList list = ListOf({"Cookie: a=1", "Host: h", "COOKIE: b=2", " c=3"});
  TCwStringList values;
  values.Add("kept");
  list.CollectValues("cookie", &values);
  EXPECT_EQ(values.Lines(), (std::vector<std::string>{"kept", "a=1", "b=2 c=3"}));
  EXPECT_EQ(list.CountOfHeader("cookie"), 2);  // the continuation is not a line of its own
  list.CollectValues("cookie", nullptr);       // no destination: nothing to do, no crash
}

// Folding is off here, so even a 100-character value stays on one line and only placement,
// replacement and removal are under test.
TEST(CwHeaderListTest, PutHeaderWithoutFolding) {
  struct Case {
    const char* name;
    std::vector<std::string> before;
    std::string header, value;
    std::vector<std::string> after;
  } cases[] = {
      {"replaced in place", {"A: 1", "B: 2", "C: 3"}, "b", "9", {"A: 1", "b: 9", "C: 3"}},
      {"new name appended", {"A: 1"}, "B", "2", {"A: 1", "B: 2"}},
      {"empty value removes", {"A: 1", "B: 2"}, "A", "", {"B: 2"}},
      {"empty value for absent name", {"A: 1"}, "B", "", {"A: 1"}},
      {"only first of two replaced", {"A: 1", "A: 2"}, "A", "3", {"A: 3", "A: 2"}},
      // Left behind, the continuation would be read back as part of the new
      // value, or after removal as part of the header above.
      {"replacement drops continuation", {"A: 1", " more", "B: 2"}, "A", "3", {"A: 3", "B: 2"}},
      {"removal drops continuation", {"Z: 0", "A: 1", " more"}, "A", "", {"Z: 0"}},
      {"long value stays one line",
       {},
       "A",
       std::string(100, 'x'),
       {"A: " + std::string(100, 'x')}},
  };
  for (const auto& c : cases) {
    TCwHeaderList list;
    list.SetFoldOnWrite(false);
    for (const auto& line : c.before) list.Add(line);
    list.PutHeader(c.header, c.value);
    EXPECT_EQ(LinesOf(list), c.after) << c.name;
  }
}

// With a width of 12, " bbbb cccc" (10 characters) fits on one line, while adding " dddd" would
// make 15, so "dddd" starts a new continuation line.
TEST(CwHeaderListTest, PutHeaderFoldsLongLines) {
  struct Case {
    const char* name;
    std::string value;
    std::vector<std::string> lines;
  } cases[] = {
      {"short value untouched", "a b c", {"X: a b c"}},
      {"wrapped after last fitting blank",
       "aaaa bbbb cccc dddd",
       {"X: aaaa", " bbbb cccc", " dddd"}},
      {"no break inside quotes", "a \"b c d e f\" g", {"X: a", " \"b c d e f\"", " g"}},
      {"existing line breaks kept", "a\r\nb", {"X: a", " b"}},
      {"word longer than width kept whole", "abcdefghijklmnop q", {"X: abcdefghijklmnop", " q"}},
  };
  // The old X header, with its continuation, sits between two other headers. This checks that the
  // folded lines take its place exactly and that Before and After are left alone.
  for (const auto& c : cases) {
    TCwHeaderList list;
    list.SetFoldWidth(12);
    list.Add("Before: 1");
    list.Add("X: old");
    list.Add(" old continuation");
    list.Add("After: 2");
    list.PutHeader("X", c.value);
    std::vector<std::string> expected = {"Before: 1"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    expected.push_back("After: 2");
    EXPECT_EQ(LinesOf(list), expected) << c.name;
    // Whatever the folding, reading the header back gives the value with
    // each break read as one blank.
    std::string unfolded = c.value;
    // Only one case holds a line break, so replacing the first CRLF is enough to build the
    // expected read-back value.
    if (const auto crlf = unfolded.find("\r\n"); crlf != std::string::npos)
      unfolded.replace(crlf, 2, " ");
    EXPECT_EQ(list.HeaderValue("x"), unfolded) << c.name;
  }
}

}  // namespace
}  // namespace cw
