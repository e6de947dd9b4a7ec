#include <gtest/gtest.h>

#include <string>

#include "console/TerminalText.h"

namespace cw {
namespace {

TEST(TerminalTextTest, EscapesWhatCouldDriveATerminal) {
  struct Case {
    const char* name;
    std::string line, printed;
  } cases[] = {
      {"plain text", "Command GET /index.html received", "Command GET /index.html received"},
      {"escape sequence", "GET /\x1b[2J", "GET /\\x1b[2J"},
      {"bell and backspace", "\a\b", "\\x07\\x08"},
      {"line ends and tab", "a\r\nb\tc", "a\\r\\nb\\tc"},
      {"delete", "x\x7fy", "x\\x7fy"},
      {"backslash is doubled", "C:\\x1b", "C:\\\\x1b"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"valid UTF-8 passes", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"C1 control in UTF-8",
       "\xc2\x9b"
       "31m",
       "\\xc2\\x9b31m"},
      {"raw C1 byte",
       "\x9b"
       "31m",
       "\\x9b31m"},
      {"truncated sequence", "\xe2\x82", "\\xe2\\x82"},
      {"overlong form", "\xc0\xaf", "\\xc0\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeForTerminal(c.line), c.printed) << c.name;
}

}  // namespace
}  // namespace cw
