#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/LiveServer.h"
#include "common/LoopbackBinding.h"
#include "common/LoopbackClient.h"
#include "http/CwHTTPServer.h"
#include "http/CwHTTPSession.h"
#include "http/CwHTTPSessionCleanerThread.h"
#include "support/CwException.h"

namespace cw {
namespace {

using namespace std::chrono_literals;

// A GET with the cookie header, when there is one.
std::string Get(const std::string& path, const std::string& cookie = "") {
  return test::MakeRequest("GET", path, cookie.empty() ? "" : "Cookie: " + cookie + "\r\n");
}

// The handler answers "<linked id>|<its remote host>"; "/close" ends the
// linked session first, and still reads the ended session it holds.
std::string LinkedId(const test::Exchanged& answer) {
  const std::string body = answer.Body();
  return body.substr(0, body.find('|'));
}

// Every start and end the server announced, with the ending thread.
struct SessionEvents {
  std::mutex lock;
  std::condition_variable changed;
  std::map<std::string, int> starts;
  std::map<std::string, int> ends;
  std::vector<std::thread::id> endThreads;
  std::map<std::string, std::chrono::steady_clock::time_point> endTimes;
  std::vector<std::shared_ptr<TCwHTTPSession>> started;

  void Attach(TCwHTTPServer& server) {
    server.OnSessionStart = [this](TCwHTTPSession& s) {
      std::scoped_lock guard(lock);
      ++starts[s.SessionId()];
      started.push_back(s.shared_from_this());
    };
    server.OnSessionEnd = [this](TCwHTTPSession& s) {
      {
        std::scoped_lock guard(lock);
        ++ends[s.SessionId()];
        endThreads.push_back(std::this_thread::get_id());
        endTimes[s.SessionId()] = std::chrono::steady_clock::now();
      }
      changed.notify_all();
    };
  }
  // The deadline only turns a missing end into a failure instead of a hang.
  bool WaitForEnds(std::size_t count) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, 30s, [&] { return ends.size() >= count; });
  }
  int EndsOf(const std::string& id) {
    std::scoped_lock guard(lock);
    return ends.count(id) ? ends[id] : 0;
  }
  std::size_t EndCount() {
    std::scoped_lock guard(lock);
    return ends.size();
  }
  // Every start has exactly one end and nothing ended that never started.
  void ExpectPaired(const char* when) {
    std::scoped_lock guard(lock);
    EXPECT_EQ(starts.size(), ends.size()) << when;
    for (const auto& [id, count] : starts) {
      EXPECT_EQ(count, 1) << when << " " << id;
      EXPECT_EQ(ends.count(id) ? ends[id] : 0, 1) << when << " " << id;
    }
  }
};

void AnswerWithLinkedSession(TCwHTTPServer& server) {
  server.OnCommandGet = [](TCwPeerThread&, TCwHTTPRequestInfo& request,
                           TCwHTTPResponseInfo& response) {
    const std::shared_ptr<TCwHTTPSession> session = request.LinkedSession();
    EXPECT_EQ(session, response.LinkedSession());
    if (session == nullptr) {
      response.SetBodyText("|");
      return;
    }
    if (request.RequestPath() == "/close") session->EndSession();
    TCwSessionLock guard(*session);
    response.SetBodyText(session->SessionId() + "|" + session->RemoteHost());
  };
}

// Sessions on with the time-out given, every request answered with its
// linked session, and the server started on a loopback port.
void StartWithSessions(test::LiveServer& live, SessionEvents& events, std::int32_t timeOut,
                       bool autoStart = true) {
  live.server.SetSessionState(true);
  live.server.SetSessionTimeOut(timeOut);
  live.server.SetAutoStartSession(autoStart);
  events.Attach(live.server);
  AnswerWithLinkedSession(live.server);
  live.Start();
}

// A live session server. The events are declared first: the server's
// destruction still raises ends.
class HTTPServerSessionTest : public ::testing::Test {
 protected:
  void Start(std::int32_t timeOut, bool autoStart = true) {
    StartWithSessions(*live, events, timeOut, autoStart);
  }
  test::Exchanged Fetch(const std::string& path, const std::string& cookie = "",
                        std::string_view from = {}) {
    return live->ExchangeOnce(Get(path, cookie), from);
  }
  // A session started by a request without cookies; its id.
  std::string NewSession(std::string_view from = {}) {
    const test::Exchanged answer = Fetch("/", "", from);
    EXPECT_EQ(answer.Headers("Set-Cookie").size(), 1u) << answer.Answer;
    return LinkedId(answer);
  }

  SessionEvents events;
  std::unique_ptr<test::LiveServer> live = std::make_unique<test::LiveServer>();
  TCwHTTPServer& server = live->server;
};

// The cookie must carry the id and the time-out in whole seconds, rounded
// down, exactly as a browser expects to read it.
TEST(HTTPServerSessionCookieTest, CookieCarriesIdPathAndMaxAge) {
  struct Case {
    std::int32_t timeOut;
    const char* maxAge;
  };
  const Case cases[] = {{1500, "1"}, {999, "0"}, {1'200'000, "1200"}};
  for (const Case& c : cases) {
    SessionEvents events;
    test::LiveServer live;
    StartWithSessions(live, events, c.timeOut);

    const test::Exchanged answer = live.ExchangeOnce(Get("/"));
    const std::string id = LinkedId(answer);
    ASSERT_EQ(id.size(), 15u) << c.timeOut << ": " << answer.Answer;
    EXPECT_EQ(answer.Headers("Set-Cookie"),
              std::vector<std::string>{"CWHTTPSESSIONID=" + id +
                                       "; Version=\"1\"; Path=/; Max-Age=" + c.maxAge})
        << c.timeOut;
  }
}

// A request must be bound to the first cookie that names a live session of
// its own address, whatever the cookie name's letter case, and a found
// session must not be given a new cookie.
TEST_F(HTTPServerSessionTest, FirstLiveSessionCookieOfTheSameAddressBinds) {
  Start(60'000);
  const std::string a = NewSession();
  const std::string b = NewSession();
  const std::string foreign = NewSession("127.0.0.2");
  ASSERT_NE(a, b);

  struct Case {
    const char* name;
    std::string cookie;
    std::string expected;
  };
  const Case cases[] = {
      {"unknown first, then b, then a",
       "CWHTTPSESSIONID=nosuchsession00; CWHTTPSESSIONID=" + b + "; CWHTTPSESSIONID=" + a, b},
      {"a before b", "CWHTTPSESSIONID=" + a + "; CWHTTPSESSIONID=" + b, a},
      {"other address's session skipped", "CWHTTPSESSIONID=" + foreign + "; CWHTTPSESSIONID=" + a,
       a},
      {"name in lower case, other cookies around", "x=1; cwhttpsessionid=" + b + "; y=2", b},
  };
  for (const Case& c : cases) {
    const test::Exchanged answer = Fetch("/", c.cookie);
    EXPECT_EQ(LinkedId(answer), c.expected) << c.name;
    EXPECT_TRUE(answer.Headers("Set-Cookie").empty()) << c.name;
  }
  EXPECT_EQ(server.SessionStore().Count(), 3);
}

// A valid cookie replayed from another address must not reach the session;
// with AutoStartSession the client gets a session of its own.
TEST_F(HTTPServerSessionTest, CookieFromAnotherAddressFindsNothing) {
  Start(60'000, false);
  server.SetAutoStartSession(true);
  const std::string own = NewSession();
  const std::string cookie = "CWHTTPSESSIONID=" + own;

  server.SetAutoStartSession(false);
  EXPECT_EQ(Fetch("/", cookie, "127.0.0.2").Body(), "|");

  server.SetAutoStartSession(true);
  const test::Exchanged answer = Fetch("/", cookie, "127.0.0.2");
  const std::string second = LinkedId(answer);
  EXPECT_EQ(second.size(), 15u) << answer.Answer;
  EXPECT_NE(second, own);
  EXPECT_EQ(answer.Body(), second + "|127.0.0.2");
  EXPECT_EQ(answer.Headers("Set-Cookie").size(), 1u);
  EXPECT_EQ(LinkedId(Fetch("/", cookie)), own) << "the owner's session is untouched";
  EXPECT_EQ(server.SessionStore().Count(), 2);
}

// An idle session must end within about one sweep after its time-out, on the
// cleaner thread, and not before the time-out.
TEST_F(HTTPServerSessionTest, IdleSessionExpiresOnTheCleanerThread) {
  Start(1500);
  const auto started = std::chrono::steady_clock::now();
  const std::string id = NewSession();
  const std::thread::id cleaner = server.CleanerThread()->ThreadId();

  ASSERT_TRUE(events.WaitForEnds(1));
  std::scoped_lock guard(events.lock);
  ASSERT_EQ(events.ends.count(id), 1u);
  const auto idle = events.endTimes[id] - started;
  EXPECT_GE(idle, 1500ms);
  EXPECT_LE(idle, 1500ms + TCwHTTPSessionCleanerThread::SweepInterval + 1000ms);
  EXPECT_EQ(events.endThreads.at(0), cleaner);
}

// A found session's LastAccess must move on, or a visitor clicking steadily
// would still be dropped at the time-out.
TEST_F(HTTPServerSessionTest, LookupRefreshesLastAccess) {
  Start(60'000);
  const std::string id = NewSession();
  std::shared_ptr<TCwHTTPSession> session;
  {
    std::scoped_lock guard(events.lock);
    session = events.started.at(0);
  }
  const std::int64_t created = session->LastAccess();
  // Time passing is the behaviour here: the refresh must show it.
  std::this_thread::sleep_for(20ms);
  const std::int64_t before = MonotonicMs();
  ASSERT_EQ(LinkedId(Fetch("/", "CWHTTPSESSIONID=" + id)), id);
  EXPECT_GE(session->LastAccess(), before);
  EXPECT_GT(session->LastAccess(), created);
}

// Stopping must end every live session exactly once, before SetActive
// returns; a later start and stop must not announce them again.
TEST_F(HTTPServerSessionTest, DeactivationEndsEverySessionOnce) {
  Start(60'000);
  const std::vector<std::string> ids = {NewSession(), NewSession(), NewSession()};
  server.SetActive(false);
  EXPECT_EQ(server.SessionStore().Count(), 0);
  EXPECT_EQ(server.CleanerThread(), nullptr);
  for (const auto& id : ids) EXPECT_EQ(events.EndsOf(id), 1) << id;

  server.SetActive(true);
  const std::string later = NewSession();
  server.SetActive(false);
  EXPECT_EQ(events.EndsOf(later), 1);
  events.ExpectPaired("after two stops");
}

// EndSessionById finds a session whatever its address or the id's letter
// case, ends it once on the calling thread, and reports an unknown id
// without raising anything.
TEST_F(HTTPServerSessionTest, EndSessionById) {
  Start(60'000);
  const std::string id = NewSession("127.0.0.2");
  EXPECT_FALSE(server.EndSessionById("nosuchsession00"));
  EXPECT_FALSE(server.EndSessionById(""));
  EXPECT_EQ(events.EndCount(), 0u);

  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(server.EndSessionById(upper));
  EXPECT_EQ(events.EndsOf(id), 1);
  {
    std::scoped_lock guard(events.lock);
    EXPECT_EQ(events.endThreads.at(0), std::this_thread::get_id());
  }
  EXPECT_FALSE(server.EndSessionById(id));
  EXPECT_EQ(server.SessionStore().Count(), 0);
}

// A request that ends its own session keeps a valid object; its cookie then
// finds nothing, and the next request gets a fresh session and cookie.
TEST_F(HTTPServerSessionTest, SessionEndedDuringItsRequestIsNotFoundAgain) {
  Start(60'000);
  const std::string id = NewSession();
  const std::string cookie = "CWHTTPSESSIONID=" + id;
  EXPECT_EQ(Fetch("/close", cookie).Body(), id + "|127.0.0.1");
  EXPECT_EQ(events.EndsOf(id), 1);

  const test::Exchanged answer = Fetch("/", cookie);
  EXPECT_NE(LinkedId(answer), id);
  EXPECT_EQ(answer.Headers("Set-Cookie").size(), 1u);
}

// A flood of cookie-less requests must not start sessions without bound:
// at the cap a request is served without a session and gets no cookie.
TEST_F(HTTPServerSessionTest, NoSessionStartsBeyondTheCap) {
  server.SetMaxSessions(2);
  Start(1'200'000);
  const std::string first = NewSession();
  const std::string second = NewSession();
  const test::Exchanged refused = Fetch("/");
  EXPECT_TRUE(refused.Headers("Set-Cookie").empty()) << refused.Answer;
  EXPECT_EQ(refused.Body(), "|");
  EXPECT_EQ(server.SessionStore().Count(), 2);

  // Ending one makes room again.
  ASSERT_TRUE(server.EndSessionById(first));
  EXPECT_EQ(Fetch("/").Headers("Set-Cookie").size(), 1u);
  EXPECT_EQ(Fetch("/", "CWHTTPSESSIONID=" + second).Body(), second + "|127.0.0.1");
}

// A time-out of zero or less turns sessions off at activation: nothing is
// bound or started and no cleaner runs.
TEST(HTTPServerSessionStateTest, NonPositiveTimeOutTurnsSessionsOff) {
  for (const std::int32_t timeOut : {0, -5}) {
    SessionEvents events;
    test::LiveServer live;
    StartWithSessions(live, events, timeOut);

    EXPECT_FALSE(live.server.SessionState()) << timeOut;
    EXPECT_EQ(live.server.CleanerThread(), nullptr) << timeOut;
    const test::Exchanged answer = live.ExchangeOnce(Get("/"));
    EXPECT_EQ(answer.Body(), "|") << timeOut;
    EXPECT_TRUE(answer.Headers("Set-Cookie").empty()) << timeOut;
    std::scoped_lock guard(events.lock);
    EXPECT_TRUE(events.starts.empty()) << timeOut;
  }
}

TEST(HTTPServerSessionStateTest, SessionStateCannotChangeWhileActive) {
  test::LiveServer live;
  TCwHTTPServer& server = live.server;
  server.SetSessionState(true);
  server.SetSessionState(false);
  EXPECT_FALSE(server.SessionState());
  live.Start();
  for (const bool value : {true, false}) {
    try {
      server.SetSessionState(value);
      ADD_FAILURE() << "no exception for " << value;
    } catch (const ECwHTTPCannotSwitchSessionStateWhenActive& e) {
      EXPECT_EQ(e.Message(), "Cannot change session state when the server is active.");
    }
    EXPECT_FALSE(server.SessionState());
  }
  server.SetActive(false);
  server.SetSessionState(true);
  EXPECT_TRUE(server.SessionState());
}

// A start that fails (port taken) must not leave a cleaner thread running.
TEST(HTTPServerSessionStateTest, FailedStartLeavesNoCleanerBehind) {
  test::LiveServer first;
  first.Start();

  TCwHTTPServer second;
  test::BindToLoopback(second).SetPort(first.Port());
  second.SetSessionState(true);
  second.SetSessionTimeOut(60'000);
  EXPECT_THROW(second.SetActive(true), ECwCouldNotBindSocket);
  EXPECT_FALSE(second.Active());
  EXPECT_EQ(second.CleanerThread(), nullptr);
}

// Clients start, find, close and let sessions expire from many threads while
// the server stops under them: every start has exactly one end, none after
// the stop, and no object is used after its release (run under both
// sanitizers).
TEST_F(HTTPServerSessionTest, StressWhileTheServerStops) {
  Start(1000);
  const std::int32_t port = live->Port();
  std::atomic<int> requests{0};
  // Asked to stop and joined when they go, also when an assertion returns.
  std::vector<std::jthread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c](std::stop_token stopping) {
      const char* from = c % 2 == 0 ? "127.0.0.1" : "127.0.0.2";
      std::string cookie;
      for (int round = 0; !stopping.stop_requested(); ++round) {
        const char* path = round % 5 == 4 ? "/close" : "/";
        // Without waiting for the server's end of each connection: the
        // stop may refuse or drop any of them.
        test::Exchanged answer;
        try {
          answer = test::ExchangeOnce(port, Get(path, cookie), from);
        } catch (const std::runtime_error&) {
          // No longer listening.
        }
        ++requests;
        if (answer.Answer.empty()) continue;
        if (round % 4 == 0) cookie.clear();  // leave the session to expire
        if (!answer.Headers("Set-Cookie").empty()) cookie = "CWHTTPSESSIONID=" + LinkedId(answer);
        if (round % 7 == 3 && !cookie.empty()) server.EndSessionById(cookie.substr(16));
      }
    });
  }
  // Stop only once the cleaner has expired something, so that every way of
  // ending is in play. The cleaner runs at idle priority and may wait long
  // for a core while the clients keep both busy.
  {
    std::unique_lock guard(events.lock);
    ASSERT_TRUE(events.changed.wait_for(guard, 90s, [&] {
      const std::thread::id cleaner = server.CleanerThread()->ThreadId();
      for (const auto& id : events.endThreads)
        if (id == cleaner) return true;
      return false;
    }));
  }
  server.SetActive(false);
  const std::size_t endedAtStop = events.EndCount();
  events.ExpectPaired("at the stop");
  clients.clear();
  EXPECT_GT(requests.load(), 0);
  EXPECT_EQ(events.EndCount(), endedAtStop) << "sessions started after the stop";
  EXPECT_EQ(server.SessionStore().Count(), 0);
  live.reset();
  events.ExpectPaired("after destruction");
}

}  // namespace
}  // namespace cw
