/*
 * Tests the session page and the session start and end events. The page tests run a handler server
 * whose web root holds one index file and read the answers back. OpenSession opens a session with
 * a first request and hands back a Cookie line that later requests send to stay in that session.
 * The event tests call HTTPServerSessionStart and HTTPServerSessionEnd directly against a clock
 * the test moves, and check the log lines and session toggles the recording host keeps.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "handlers/DateTimeText.h"
#include "handlers/HandlerFixture.h"
#include "handlers/SessionPages.h"

namespace cw {
namespace {

using test::Exchanged;
using test::MakeRequest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

const std::string PageStart = "<html><head><title>Virtual folder</title></head><body>";
const std::string PageEnd = "</body></html>";

// Takes the value after "CWHTTPSESSIONID=" up to the next ';', so "CWHTTPSESSIONID=ab12; Path=/"
// gives "ab12". With no ';', find gives npos and substr stops at the end of the string. An empty
// result means no session cookie was set, which the tests treat as a failure.
std::string SessionIdOf(const Exchanged& answer) {
  const std::string cookie = answer.Header("Set-Cookie");
  const std::string key = "CWHTTPSESSIONID=";
  const std::size_t at = cookie.find(key);
  if (at == std::string::npos) return "";
  const std::size_t from = at + key.size();
  return cookie.substr(from, cookie.find(';', from) - from);
}

// The count is taken as text because the form can overwrite it with text that is not a number.
std::string CountRow(const std::string& count) {
  return "<tr><td>Number of page requested during this session</td><td>" + count + "</td></tr>";
}

class SessionPagesTest : public test::HandlerServerTest {
 protected:
  void SetUp() override {
    tree.Write("Web/index.html", "root index");
    Configure(true);
  }

  // Each call starts from a fresh RequestSettings, so only WebRoot and ManageSessions differ from
  // the defaults. A test can call it again after SetUp to turn sessions off before starting the
  // server.
  void Configure(bool manageSessions) {
    RequestSettings settings;
    settings.WebRoot = tree.Path("Web");
    settings.ManageSessions = manageSessions;
    host.SetSettings(settings);
  }

  // Starts the server with sessions on and opens one session; returns its
  // cookie line.
  std::string OpenSession() {
    TurnSessionsOn();
    StartServer();
    const Exchanged first = Exchange(MakeRequest("GET", "/"));
    // Kept so that SessionId can give tests the id they compare against log lines and toggles.
    sessionId_ = SessionIdOf(first);
    EXPECT_FALSE(sessionId_.empty());
    return "Cookie: CWHTTPSESSIONID=" + sessionId_ + "\r\n";
  }
  const std::string& SessionId() const { return sessionId_; }

 private:
  std::string sessionId_;
};

// The match ignores case and needs no segment boundary, so "/sessionfoo" counts. "/sessio" is too
// short, and "session" and "/x/session" do not start at the root.
TEST(SessionPathTest, EveryPathBeginningWithSessionIsThePage) {
  struct Case {
    const char* path;
    bool isPage;
  } cases[] = {
      {"/session", true},    {"/sessions", true}, {"/SESSIONS", true},   {"/Session/x", true},
      {"/sessionfoo", true}, {"/sessio", false},  {"/x/session", false}, {"session", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SessionPages::IsSessionPath(c.path), c.isPage) << c.path;
}

TEST_F(SessionPagesTest, WithoutSessionsThePageSaysSoAndNothingElse) {
  Configure(false);
  StartServer();
  const Exchanged answer = Exchange(MakeRequest("GET", "/SESSIONS"));
  EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 200 OK");
  // The content type is checked with exactly this casing.
  EXPECT_EQ(answer.Header("Content-Type"), "text/HTML");
  EXPECT_EQ(answer.Body(), PageStart + "<p color=#FF000>No session</p>" + PageEnd);
}

TEST_F(SessionPagesTest, ThePageShowsTheSessionWithTheRequestCounted) {
  TurnSessionsOn();
  StartServer();
  // This one request both opens the session and shows it, so the count already reads 1.
  const Exchanged first = Exchange(MakeRequest("GET", "/SESSIONS"));
  const std::string id = SessionIdOf(first);
  ASSERT_FALSE(id.empty());
  // The page tells of one moment; a kept copy would show an ended session.
  EXPECT_EQ(first.Header("Cache-Control"), "no-store");
  const std::string body = first.Body();
  EXPECT_THAT(body, HasSubstr(PageStart +
                              "<h1>Session informations</h1><table border=1>"
                              "<tr><td>SessionID</td><td>" +
                              id + "</td></tr>" + CountRow("1")));
  // StartTime changes with the clock, so only the text before it is checked.
  EXPECT_THAT(body, HasSubstr("<tr><td>Session data (raw)</td><td><pre>StartTime="));
  EXPECT_THAT(body, HasSubstr("NumViews=1\r\n</pre></td></tr></table><h1>Tools:</h1>"
                              "<h2>Add new parameter</h2><form method=\"POST\">"
                              "<p>Name: <input type=\"text\" Name=\"ParamName\"></p>"
                              "<p>value: <input type=\"text\" Name=\"Param\"></p>"
                              "<p><input type=\"Submit\"><input type=\"reset\"></p></form>"
                              "<h2>Other:</h2><p><a href=\"/SESSIONS?action=close\">"
                              "Close current session</a></p>" +
                              PageEnd));
}

TEST_F(SessionPagesTest, TheFormAddsAndRemovesEntries) {
  const std::string cookie = OpenSession();
  // ParamName names the entry and Param gives its value, both sent form-encoded.
  const Exchanged added =
      Exchange(MakeRequest("POST", "/sessions", cookie, "ParamName=color&Param=blue"));
  EXPECT_THAT(added.Body(), HasSubstr("color=blue\r\n"));
  const Exchanged removed =
      Exchange(MakeRequest("POST", "/sessions", cookie, "ParamName=color&Param="));
  EXPECT_THAT(removed.Body(), Not(HasSubstr("color=")));
  // The count is 3 because OpenSession's GET and both POSTs were each counted.
  EXPECT_THAT(removed.Body(), HasSubstr(CountRow("3")));
}

TEST_F(SessionPagesTest, ACountOverwrittenWithTextStartsAgainFromOne) {
  const std::string cookie = OpenSession();
  const Exchanged overwritten =
      Exchange(MakeRequest("POST", "/sessions", cookie, "ParamName=NumViews&Param=many"));
  // The text is shown as stored. The next request cannot read it as a number and starts the count
  // again at 1.
  EXPECT_THAT(overwritten.Body(), HasSubstr(CountRow("many")));
  const Exchanged next = Exchange(MakeRequest("GET", "/sessions", cookie));
  EXPECT_THAT(next.Body(), HasSubstr(CountRow("1")));
}

TEST_F(SessionPagesTest, UserNameFollowsTheCredentials) {
  const std::string cookie = OpenSession();
  // "user:pass" in Base64.
  const Exchanged with =
      Exchange(MakeRequest("GET", "/sessions", cookie + "Authorization: Basic dXNlcjpwYXNz\r\n"));
  // Only the user name from the credentials is stored; the password appears nowhere on the page.
  EXPECT_THAT(with.Body(), HasSubstr("UserName=user\r\n"));
  EXPECT_THAT(with.Body(), Not(HasSubstr("pass")));
  const Exchanged without = Exchange(MakeRequest("GET", "/sessions", cookie));
  EXPECT_THAT(without.Body(), Not(HasSubstr("UserName")));
}

// Posted entries and the request path come from visitors; echoed raw they
// would put their script into the page.
TEST_F(SessionPagesTest, EchoedTextIsEscaped) {
  const std::string cookie = OpenSession();
  const Exchanged posted = Exchange(MakeRequest(
      "POST", "/sessions", cookie, "ParamName=x&Param=%3Cscript%3Ealert(1)%3C%2Fscript%3E"));
  EXPECT_THAT(posted.Body(), HasSubstr("x=&lt;script&gt;alert(1)&lt;/script&gt;\r\n"));
  EXPECT_THAT(posted.Body(), Not(HasSubstr("<script>")));

  const Exchanged count =
      Exchange(MakeRequest("POST", "/sessions", cookie, "ParamName=NumViews&Param=%3Cb%3E"));
  EXPECT_THAT(count.Body(), HasSubstr(CountRow("&lt;b&gt;")));

  // The path is echoed into the close link, so its quote and angle brackets must come back as
  // entities.
  const Exchanged path = Exchange(MakeRequest("GET", "/session\"><script>x</script>", cookie));
  EXPECT_THAT(
      path.Body(),
      HasSubstr("<a href=\"/session&quot;&gt;&lt;script&gt;x&lt;/script&gt;?action=close\">"));
  EXPECT_THAT(path.Body(), Not(HasSubstr("<script>")));
}

TEST_F(SessionPagesTest, TheCloseLinkEndsTheSession) {
  const std::string cookie = OpenSession();
  const std::string id = SessionId();
  // Opening the session gave one toggle for its id. Clearing the lines here means only the lines
  // from the close are counted below.
  EXPECT_THAT(host.TakeToggles(), ElementsAre(id));
  host.TakeLines();

  const Exchanged closed = Exchange(MakeRequest("GET", "/sessions?action=CLOSE", cookie));
  EXPECT_EQ(closed.Body(),
            PageStart + "<h1>Session cleared</h1><p><a href=\"/sessions\">Back</a></p>" + PageEnd);
  const std::vector<std::string> lines = host.TakeLines();
  // The first of the three lines is not checked. The second gives the end time as hours, minutes
  // and seconds, and the third gives the duration.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[1], MatchesRegex("Ending session " + id + " at [0-9]{2}:[0-9]{2}:[0-9]{2}"));
  EXPECT_THAT(lines[2], MatchesRegex("Session duration was: [0-9]+ seconds"));
  EXPECT_THAT(host.TakeToggles(), ElementsAre(id));

  // The old cookie finds nothing now: the next request gets a new session.
  const Exchanged next = Exchange(MakeRequest("GET", "/sessions", cookie));
  EXPECT_NE(SessionIdOf(next), "");
  EXPECT_NE(SessionIdOf(next), id);
  EXPECT_THAT(next.Body(), HasSubstr(CountRow("1")));
}

// With sessions off there is nothing to close, yet the page still answers as if it had cleared
// one.
TEST_F(SessionPagesTest, CloseWithoutASessionStillAnswersCleared) {
  Configure(false);
  StartServer();
  const Exchanged closed = Exchange(MakeRequest("GET", "/session?action=close"));
  EXPECT_THAT(closed.Body(), HasSubstr("<h1>Session cleared</h1>"));
}

// The session events measured against a clock the test sets.
class SessionEventsTest : public ::testing::Test {
 protected:
  SessionEventsTest() {
    // The lambda captures this, so setting now later moves the clock the pages read.
    pages.SetClock([this] { return now; });
  }

  std::chrono::system_clock::time_point now = std::chrono::system_clock::from_time_t(1700000000);
  test::RecordingHost host;
  TCwHTTPServer server;
  SessionPages pages{host, server};
  TCwHTTPSessionList list;
  // A session with a fixed id and address, so log lines and toggles can be compared exactly.
  TCwHTTPSession session{list, "AbC123", "127.0.0.1"};
};

TEST_F(SessionEventsTest, StartStampsTheTimeLogsAndListsTheSession) {
  pages.HTTPServerSessionStart(session);
  // StartTime holds the clock's seconds as DateTimeText writes them, which is what the end event
  // later reads back.
  EXPECT_EQ(session.SessionData().Value("StartTime"), DateTimeText(1700000000));
  EXPECT_THAT(host.TakeLines(),
              ElementsAre("Starting session AbC123 at " + LongTimeText(1700000000)));
  EXPECT_THAT(host.TakeToggles(), ElementsAre("AbC123"));
}

TEST_F(SessionEventsTest, EndLogsTheDurationInWholeSeconds) {
  struct Case {
    const char* name;
    std::chrono::milliseconds elapsed;
    const char* durationLine;
  } cases[] = {
      {"ninety seconds", std::chrono::milliseconds(90'900), "Session duration was: 90 seconds"},
      {"more than a day", std::chrono::milliseconds(86'400'000 + 5'000),
       "Session duration was: 86405 seconds"},
      {"under a second", std::chrono::milliseconds(999), "Session duration was: 0 seconds"},
  };
  // Each case restarts the clock at the same moment and throws away the start's lines and toggles.
  // The duration is cut to whole seconds: 90,900 ms gives 90, 999 ms gives 0, and 86,405,000 ms
  // gives 86405 with no rollover into days.
  for (const auto& c : cases) {
    now = std::chrono::system_clock::from_time_t(1700000000);
    pages.HTTPServerSessionStart(session);
    host.TakeLines();
    host.TakeToggles();
    now += c.elapsed;
    pages.HTTPServerSessionEnd(session);
    EXPECT_THAT(host.TakeLines(),
                ElementsAre("Ending session AbC123 at " +
                                LongTimeText(std::chrono::system_clock::to_time_t(now)),
                            c.durationLine))
        << c.name;
    EXPECT_THAT(host.TakeToggles(), ElementsAre("AbC123")) << c.name;
  }
}

// The form can overwrite or remove "StartTime"; the session must still end
// and leave the list.
TEST_F(SessionEventsTest, EndWithoutAReadableStartTimeStillCompletes) {
  // An empty value, a word, and a date that does not exist on the calendar. This session was never
  // started here: StartTime is set directly, yet ending it still writes both lines and the toggle.
  for (const char* startTime : {"", "yesterday", "2024-02-30 10:00:00"}) {
    session.SessionData().SetValue("StartTime", startTime);
    pages.HTTPServerSessionEnd(session);
    const auto lines = host.TakeLines();
    ASSERT_EQ(lines.size(), 2u) << startTime;
    EXPECT_EQ(lines[1], "Session duration was: unknown") << startTime;
    EXPECT_THAT(host.TakeToggles(), ElementsAre("AbC123")) << startTime;
  }
}

}  // namespace
}  // namespace cw
