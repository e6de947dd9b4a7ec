#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/ConnectedPair.h"
#include "support/CwException.h"
#include "tcp/CwTCPConnection.h"

namespace cw {
namespace {

using test::ConnectedPair;

// A reply's code comes from its last line, and a continued reply ends only
// at the line that repeats the code with a space; a misread code or a reply
// cut at the wrong line would leave the next reply's lines behind.
TEST(CwTCPConnectionRepliesTest, ReplyCases) {
  struct Case {
    const char* name;
    std::string sent;
    std::int16_t code;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"one line", "250 done\r\n", 250, {"250 done"}},
      {"blank lines before the reply are skipped", "\r\n  \r\n220 ready\r\n", 220, {"220 ready"}},
      {"continued reply",
       "250-first\r\n250-second\r\n250 last\r\n",
       250,
       {"250-first", "250-second", "250 last"}},
      {"continuation lines without the code",
       "211-start\r\nfree text\r\n211 end\r\n",
       211,
       {"211-start", "free text", "211 end"}},
      {"a short line ends a continued reply", "230-a\r\nok\r\n", 0, {"230-a", "ok"}},
      {"plus OK in any case", "+ok ready\r\n", 1, {"+ok ready"}},
      {"minus ERR", "-ERR no such message\r\n", 0, {"-ERR no such message"}},
      {"no digits", "hello\r\n", 0, {"hello"}},
  };
  for (const Case& c : cases) {
    ConnectedPair pair;
    pair.PeerSends(c.sent + "999 next\r\n");
    EXPECT_EQ(pair.server.ReadReply(), c.code) << c.name;
    EXPECT_EQ(pair.server.ReplyLines(), c.lines) << c.name;
    EXPECT_EQ(pair.server.LastReplyLine(), c.lines.back()) << c.name;
    // The reply after it is still whole.
    EXPECT_EQ(pair.server.ReadReply(), 999) << c.name;
  }
}

// A code outside the allowed list raises with the reply's last line, and a
// command's text goes out as one line before its reply is read.
TEST(CwTCPConnectionRepliesTest, SendCommandChecksTheAllowedCodes) {
  ConnectedPair pair;
  pair.PeerSends("250 fine\r\n550-no\r\n550 mailbox unavailable\r\n");
  EXPECT_EQ(pair.server.SendCommand("NOOP", {250}), 250);
  try {
    pair.server.SendCommand("RCPT", {250, 251});
    FAIL() << "550 was not in the allowed list";
  } catch (const ECwProtocolReplyError& error) {
    EXPECT_EQ(error.ReplyNumber(), 550);
    EXPECT_STREQ(error.what(), "550 mailbox unavailable");
  }
  EXPECT_EQ(pair.PeerReads(12), "NOOP\r\nRCPT\r\n");
}

}  // namespace
}  // namespace cw
