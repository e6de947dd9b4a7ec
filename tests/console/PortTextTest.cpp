#include <gtest/gtest.h>

#include <string>

#include "console/PortText.h"

namespace cw {
namespace {

using Kind = PortReading::Kind;

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::Port:
      return "port";
    case Kind::NotAPortText:
      return "not a port text";
    case Kind::OutOfRange:
      return "out of range";
  }
  return "?";
}

// The start falls back to 80 for what is not a port text and refuses what
// is out of range; the command line refuses the former only. A sign, a blank
// or a wrapped overflow taken for a port would put the server on a port the
// operator never asked for.
TEST(PortTextTest, ReadsDigitsUpTo65535AsThePort) {
  struct Case {
    const char* name;
    std::string text;
    Kind kind;
    std::int32_t port;
  } cases[] = {
      {"default", "80", Kind::Port, 80},
      {"system's choice", "0", Kind::Port, 0},
      {"highest", "65535", Kind::Port, 65535},
      {"leading zeros", "08080", Kind::Port, 8080},
      {"one above", "65536", Kind::OutOfRange, 0},
      {"low 16 bits would be 80", "65616", Kind::OutOfRange, 0},
      {"beyond 64 bits", "99999999999999999999999", Kind::OutOfRange, 0},
      {"empty", "", Kind::NotAPortText, 0},
      {"letter", "8o", Kind::NotAPortText, 0},
      {"plus sign", "+80", Kind::NotAPortText, 0},
      {"minus sign", "-1", Kind::NotAPortText, 0},
      {"blanks around", " 80 ", Kind::NotAPortText, 0},
  };
  for (const auto& c : cases) {
    const PortReading reading = ReadPortText(c.text);
    EXPECT_STREQ(KindName(reading.Result), KindName(c.kind)) << c.name;
    EXPECT_EQ(reading.Port, c.port) << c.name;
  }
}

// The field keeps only these; a check by the toolkit's idea of a digit
// would let other scripts' digits into a text the start cannot read.
TEST(PortTextTest, OnlyAsciiDigitsArePortTextCharacters) {
  struct Case {
    const char* name;
    char32_t c;
    bool kept;
  } cases[] = {
      {"0", U'0', true},
      {"9", U'9', true},
      {"before 0", U'/', false},
      {"after 9", U':', false},
      {"blank", U' ', false},
      {"sign", U'-', false},
      {"Arabic-Indic three", U'\u0663', false},
      {"fullwidth one", U'\uFF11', false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPortTextCharacter(c.c), c.kept) << c.name;
}

TEST(PortTextTest, LeavingABlankFieldRestoresTheDefault) {
  struct Case {
    const char* name;
    std::string text, kept;
  } cases[] = {
      {"empty", "", "80"},
      {"blanks", "  \t", "80"},
      {"digits", "8080", "8080"},
      {"zero", "0", "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(PortTextOnLeaving(c.text), c.kept) << c.name;
}

}  // namespace
}  // namespace cw
