#include <gtest/gtest.h>

#include "common/Command.h"
#include "console/RequestExport.h"

namespace cw {
namespace {

// Catches a quoting that lets the shell see a quote, $, a backtick or a
// line break as syntax: the word must come back from sh byte for byte.
TEST(RequestExportTest, ShellQuotingSurvivesHostileText) {
  const std::string cases[] = {
      "plain",          "",
      "it's",           "'",
      "''\\'",          "$(touch /tmp/cw-quoting-fault)",
      "`id`",           "${HOME} $HOME",
      "two\nlines\r\n", "back\\slash \"double\"",
      "; rm -rf / #",   "*?[a]~",
  };
  for (const std::string& text : cases) {
    const test::CommandResult result =
        test::RunCommand("printf '%s' " + ShellQuoted(text) + " 2>&1");
    EXPECT_EQ(result.ExitCode, 0) << text;
    EXPECT_EQ(result.Output, text) << text;
  }
}

TCwRequestRecord PostRecord() {
  TCwRequestRecord record;
  record.Method = "POST";
  record.Target = "/form?q=1";
  record.Protocol = "HTTP/1.1";
  record.RequestHeaders = {{"Host", "localhost:8080"},
                           {"Authorization", "Basic dXNlcjpzZWNyZXQ="},
                           {"Content-Length", "9"},
                           {"X-Note", "it's $HOME"},
                           {"X-Empty", ""}};
  record.RequestBody = "a=1&b=`2`";
  record.RequestBodySize = 9;
  record.RequestBodyIsText = true;
  return record;
}

// Catches credentials in a command copied without revealing, a header curl
// would frame itself sent twice, a Host kept when it is the base's, and a
// method or body lost.
TEST(RequestExportTest, CurlCommandRepeatsTheRequest) {
  struct Case {
    std::string name;
    TCwRequestRecord record;
    std::string base;
    bool reveal;
    std::string command;
  };
  TCwRequestRecord head = PostRecord();
  head.Method = "HEAD";
  head.RequestBody.clear();
  head.RequestBodySize = 0;
  TCwRequestRecord cut = PostRecord();
  cut.RequestBodySize = 100000;
  const Case cases[] = {
      {"masked", PostRecord(), "http://localhost:8080", false,
       "curl --path-as-is 'http://localhost:8080/form?q=1' -H 'Authorization: Basic ****' "
       "-H 'X-Note: it'\\''s $HOME' -H 'X-Empty;' --data-binary 'a=1&b=`2`'"},
      {"revealed, other host", PostRecord(), "http://127.0.0.1:8080", true,
       "curl --path-as-is 'http://127.0.0.1:8080/form?q=1' -H 'Host: localhost:8080' "
       "-H 'Authorization: Basic dXNlcjpzZWNyZXQ=' -H 'X-Note: it'\\''s $HOME' -H 'X-Empty;' "
       "--data-binary 'a=1&b=`2`'"},
      {"HEAD", head, "http://localhost:8080", false,
       "curl --path-as-is --head 'http://localhost:8080/form?q=1' -H 'Authorization: Basic ****' "
       "-H 'X-Note: it'\\''s $HOME' -H 'X-Empty;'"},
      {"body not kept whole", cut, "http://localhost:8080", false,
       "curl --path-as-is -X 'POST' 'http://localhost:8080/form?q=1' "
       "-H 'Authorization: Basic ****' -H 'X-Note: it'\\''s $HOME' -H 'X-Empty;'"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CurlCommand(c.record, c.base, c.reveal), c.command) << c.name;
}

// Catches HAR fields that would make an importer refuse the file: the
// time's form, negative or unrounded milliseconds, a URL without scheme.
TEST(RequestExportTest, HarPartsTakeTheirFormats) {
  TCwRequestRecord record = PostRecord();
  record.Started = std::chrono::system_clock::time_point(std::chrono::milliseconds(1781594989123));
  EXPECT_EQ(HarTime(record), "2026-06-16T07:29:49.123Z");
  EXPECT_EQ(HarUrl(record), "http://localhost:8080/form?q=1");
  record.Secure = true;
  record.RequestHeaders.erase(record.RequestHeaders.begin());
  EXPECT_EQ(HarUrl(record), "https://localhost/form?q=1");
  EXPECT_EQ(HarMs(1.23456), 1.235);
  EXPECT_EQ(HarMs(-0.5), 0);
  const std::vector<TCwHeaderField> fields = QueryFields("a=1&b=x%20y&c");
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[1].Value, "x y");
  EXPECT_EQ(fields[2].Name, "c");
}

}  // namespace
}  // namespace cw
