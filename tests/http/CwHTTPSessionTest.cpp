#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/Deadline.h"
#include "http/CwHTTPSession.h"

namespace cw {
namespace {

// A list whose clock the test moves, so staleness needs no waiting.
class ClockedSessionList : public TCwHTTPSessionList {
 public:
  std::int64_t NowMs() const override { return now.load(); }
  void Advance(std::int64_t ms) { now += ms; }
  std::atomic<std::int64_t> now{1'000'000};
};

// Records every start and end the list announces. Declared before the list,
// since the list's destruction still raises end events.
struct EventLog {
  std::mutex lock;
  std::vector<std::string> starts;
  std::vector<std::string> ends;

  void Attach(TCwHTTPSessionList& list) {
    list.SetSessionStartHandler([this](TCwHTTPSession& s) {
      std::scoped_lock guard(lock);
      starts.push_back(s.SessionId());
    });
    list.SetSessionEndHandler([this](TCwHTTPSession& s) {
      std::scoped_lock guard(lock);
      ends.push_back(s.SessionId());
    });
  }
  std::vector<std::string> Ends() {
    std::scoped_lock guard(lock);
    return ends;
  }
};

// A modulo draw without redrawing favours the first eight characters by a
// quarter; counts within a tenth of the mean rule that out (over 5 standard
// deviations of slack for a fair draw).
TEST(CwHTTPSessionIdTest, IdsAreDrawnUniformlyFromTheAlphabet) {
  EXPECT_EQ(MakeSessionId(0), "");
  EXPECT_EQ(MakeSessionId(-3), "");
  const std::string first = MakeSessionId(15);
  ASSERT_EQ(first.size(), 15u);
  EXPECT_NE(first, MakeSessionId(15));

  constexpr int draws = 200'000;
  const std::string text = MakeSessionId(draws);
  ASSERT_EQ(text.size(), static_cast<std::size_t>(draws));
  std::map<char, int> counts;
  for (char c : text) {
    ASSERT_NE(SessionIdAlphabet.find(c), std::string_view::npos) << "character " << int(c);
    ++counts[c];
  }
  const double mean = double(draws) / double(SessionIdAlphabet.size());
  for (char c : SessionIdAlphabet) {
    EXPECT_NEAR(counts[c], mean, mean * 0.1) << "character " << c;
  }
}

TEST(CwHTTPSessionListTest, FindMatchesIdAndHostIgnoringCase) {
  ClockedSessionList list;
  list.SetTimeoutMillis(60'000);
  list.AddSession("10.0.0.1", "AbCdEf");
  auto wanted = list.AddSession("host.example", "XyZ123");
  list.AddSession("10.0.0.3", "Other1");

  struct Case {
    const char* name;
    const char* id;
    const char* host;
    bool found;
  };
  const Case cases[] = {
      {"exact id and host", "XyZ123", "host.example", true},
      {"id in other case", "xyz123", "host.example", true},
      {"host in other case", "XyZ123", "HOST.Example", true},
      {"empty host matches any", "XYZ123", "", true},
      {"other host", "XyZ123", "10.0.0.1", false},
      {"unknown id", "XyZ12", "host.example", false},
      {"empty id", "", "", false},
  };
  for (const Case& c : cases) {
    auto found = list.FindSession(c.id, c.host);
    if (c.found) {
      EXPECT_EQ(found, wanted) << c.name;
    } else {
      EXPECT_EQ(found, nullptr) << c.name;
    }
  }
  EXPECT_EQ(list.Count(), 3);
}

// IsStale must compare strictly, and a lookup must move LastAccess on, or a
// visitor clicking steadily would still be thrown out at the time-out.
TEST(CwHTTPSessionListTest, LookupRefreshesLastAccessAndStalenessIsStrict) {
  EventLog log;
  ClockedSessionList list;
  log.Attach(list);
  list.SetTimeoutMillis(1000);
  auto session = list.AddSession("h", "id1");
  EXPECT_EQ(session->LastAccess(), list.now.load());

  list.Advance(1000);
  EXPECT_FALSE(session->IsStale()) << "exactly the time-out is not stale";
  ASSERT_EQ(list.FindSession("id1", "h"), session);
  EXPECT_EQ(session->LastAccess(), list.now.load());

  list.Advance(1000);
  ASSERT_EQ(list.FindSession("id1", "h"), session) << "refreshed by the first lookup";
  list.Advance(1001);
  EXPECT_TRUE(session->IsStale());
  EXPECT_EQ(list.FindSession("id1", "h"), nullptr);
  EXPECT_TRUE(session->Ended());
  EXPECT_EQ(log.Ends(), std::vector<std::string>{"id1"});
}

TEST(CwHTTPSessionListTest, LookupEndsStaleSessionsBeforeTheLiveMatch) {
  EventLog log;
  ClockedSessionList list;
  log.Attach(list);
  list.SetTimeoutMillis(1000);
  list.AddSession("h", "old1");
  list.AddSession("h", "old2");
  list.Advance(900);
  auto live = list.AddSession("h", "live");
  list.Advance(600);

  EXPECT_EQ(list.FindSession("live", "h"), live);
  EXPECT_EQ(log.Ends(), (std::vector<std::string>{"old1", "old2"}));
  EXPECT_EQ(list.Count(), 1);
}

TEST(CwHTTPSessionListTest, SweepsAndClearEndLastFirst) {
  struct Case {
    const char* name;
    bool all;
    bool clear;
    std::vector<std::string> ends;
    int left;
  };
  const Case cases[] = {
      {"sweep of stale ones", false, false, {"s2", "s1"}, 1},
      {"sweep of all", true, false, {"s3", "s2", "s1"}, 0},
      {"clear", false, true, {"s3", "s2", "s1"}, 0},
  };
  for (const Case& c : cases) {
    EventLog log;
    ClockedSessionList list;
    log.Attach(list);
    list.SetTimeoutMillis(1000);
    list.AddSession("h", "s1");
    list.AddSession("h", "s2");
    list.Advance(1500);
    list.AddSession("h", "s3");
    if (c.clear) {
      list.ClearSessions();
    } else {
      list.SweepSessions(c.all);
    }
    EXPECT_EQ(log.Ends(), c.ends) << c.name;
    EXPECT_EQ(list.Count(), c.left) << c.name;
  }
}

// A request holding a session that another thread ended must still have a
// valid object, and no lookup may hand the ended session out again.
TEST(CwHTTPSessionListTest, EndedSessionStaysValidForItsHolderAndIsNeverFound) {
  EventLog log;
  ClockedSessionList list;
  log.Attach(list);
  list.SetTimeoutMillis(60'000);
  auto held = list.AddSession("h", "gone");
  held->SessionData().SetValue("k", "v");

  held->EndSession();
  held->EndSession();
  EXPECT_EQ(log.Ends(), std::vector<std::string>{"gone"});
  EXPECT_TRUE(held->Ended());
  EXPECT_EQ(held->OwnerList(), nullptr);
  EXPECT_EQ(list.FindSession("gone", ""), nullptr);
  EXPECT_EQ(list.Count(), 0);
  {
    TCwSessionLock guard(*held);
    EXPECT_EQ(held->SessionData().Value("k"), "v");
  }

  list.ClearSessions();
  EXPECT_EQ(log.Ends().size(), 1u) << "a clear must not announce it again";
}

// End handlers run with the list lock held and may call into the list; a
// handler that looks up or ends the session being ended must not end it twice.
TEST(CwHTTPSessionListTest, EndHandlerReenteringTheListEndsEachSessionOnce) {
  ClockedSessionList list;
  list.SetTimeoutMillis(1000);
  std::map<std::string, int> ends;
  list.SetSessionEndHandler([&](TCwHTTPSession& s) {
    ++ends[s.SessionId()];
    EXPECT_EQ(list.FindSession(s.SessionId(), ""), nullptr) << s.SessionId();
    s.EndSession();
    if (s.SessionId() == "a") {
      if (auto other = list.FindSession("b", "")) other->EndSession();
    }
  });
  list.AddSession("h", "a");
  list.AddSession("h", "b");
  list.AddSession("h", "c");
  list.Advance(2000);

  EXPECT_EQ(list.FindSession("c", ""), nullptr);
  EXPECT_EQ(ends, (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"c", 1}}));
  EXPECT_EQ(list.Count(), 0);
}

// The start handler runs before the session is in the list and without the
// list lock: another thread can use the list meanwhile.
TEST(CwHTTPSessionListTest, StartHandlerRunsOutsideTheListLock) {
  TCwHTTPSessionList list;
  list.SetTimeoutMillis(60'000);
  int seenCount = -1;
  list.SetSessionStartHandler([&](TCwHTTPSession& s) {
    s.SessionData().SetValue("StartTime", "now");
    // Under the list lock the other thread would wait for this handler, and
    // this handler (the future's end) for it.
    auto other = std::async(std::launch::async, [&] { return list.Count(); });
    seenCount = test::GetWithin(other, "another thread to use the list during the start handler");
  });
  auto session = list.AddSession("h", "new");
  EXPECT_EQ(seenCount, 0);
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(session->SessionData().Value("StartTime"), "now");
}

// A list that stopped accepting must not keep a session that nothing would
// end: every start is paired with exactly one end.
TEST(CwHTTPSessionListTest, ClosedListPairsEveryStartWithAnEnd) {
  EventLog log;
  ClockedSessionList list;
  log.Attach(list);
  list.SetAccepting(false);
  EXPECT_EQ(list.AddSession("h", "refused"), nullptr);
  EXPECT_TRUE(log.starts.empty());

  list.SetAccepting(true);
  list.SetSessionStartHandler([&](TCwHTTPSession& s) {
    log.starts.push_back(s.SessionId());
    list.SetAccepting(false);
  });
  auto late = list.AddSession("h", "late");
  ASSERT_NE(late, nullptr);
  EXPECT_TRUE(late->Ended());
  EXPECT_EQ(log.starts, std::vector<std::string>{"late"});
  EXPECT_EQ(log.Ends(), std::vector<std::string>{"late"});
  EXPECT_EQ(list.Count(), 0);
}

TEST(CwHTTPSessionListTest, RaisingHandlersLeaveNoSessionBehind) {
  ClockedSessionList list;
  list.SetSessionStartHandler([](TCwHTTPSession&) { throw std::runtime_error("start"); });
  EXPECT_THROW(list.AddSession("h", "x"), std::runtime_error);
  EXPECT_EQ(list.Count(), 0);

  list.SetSessionStartHandler(nullptr);
  int ends = 0;
  list.SetSessionEndHandler([&](TCwHTTPSession&) {
    ++ends;
    throw std::runtime_error("end");
  });
  auto s1 = list.AddSession("h", "s1");
  list.AddSession("h", "s2");
  EXPECT_THROW(s1->EndSession(), std::runtime_error);
  EXPECT_TRUE(s1->Ended());
  EXPECT_EQ(list.Count(), 1);
  EXPECT_THROW(list.ClearSessions(), std::runtime_error);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(ends, 2);
}

TEST(CwHTTPSessionListTest, DetachTakesOutWithoutEnding) {
  EventLog log;
  ClockedSessionList list;
  log.Attach(list);
  auto session = list.AddSession("h", "d");
  list.DetachSession(*session);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(session->OwnerList(), nullptr);
  session->EndSession();
  EXPECT_TRUE(log.Ends().empty());
}

TEST(CwHTTPSessionListTest, DestructionEndsEverySessionOnce) {
  EventLog log;
  std::shared_ptr<TCwHTTPSession> held;
  {
    ClockedSessionList list;
    log.Attach(list);
    held = list.AddSession("h", "a");
    list.AddSession("h", "b");
  }
  EXPECT_EQ(log.Ends(), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(held->Ended());
  held->EndSession();
  EXPECT_EQ(log.Ends().size(), 2u);
}

// Adds, lookups, direct ends, expiry and sweeps from many threads at once:
// each start must have exactly one end. Run under both sanitizers.
TEST(CwHTTPSessionListTest, ConcurrentUseEndsEachSessionExactlyOnce) {
  std::mutex lock;
  std::map<std::string, int> starts;
  std::map<std::string, int> ends;
  std::atomic<int> wrongFound{0};
  {
    ClockedSessionList list;
    list.SetTimeoutMillis(50);
    list.SetSessionStartHandler([&](TCwHTTPSession& s) {
      std::scoped_lock guard(lock);
      ++starts[s.SessionId()];
    });
    list.SetSessionEndHandler([&](TCwHTTPSession& s) {
      std::scoped_lock guard(lock);
      ++ends[s.SessionId()];
    });
    constexpr int workers = 6;
    constexpr int rounds = 300;
    test::Latch go(workers + 1);
    // The sweeper closes the list only after the workers are through: on a
    // loaded machine it could otherwise finish first and leave them nothing
    // to start.
    test::Latch workersDone(workers);
    // Joined with a deadline: a deadlock in the list fails the test.
    std::vector<std::unique_ptr<test::Thread>> threads;
    for (int w = 0; w < workers; ++w) {
      threads.push_back(std::make_unique<test::Thread>([&, w] {
        go.ArriveAndWait("every thread to start");
        for (int i = 0; i < rounds; ++i) {
          auto s = list.AddSession("h", MakeSessionId(15));
          if (s == nullptr) continue;
          for (int k = 0; k < 3; ++k) {
            auto found = list.FindSession(s->SessionId(), "h");
            if (found != nullptr && found != s) ++wrongFound;
          }
          if (i % 3 == w % 3) s->EndSession();
          if (i % 7 == 0) list.SweepSessions(false);
          if (w == 0) list.Advance(10);
        }
        workersDone.CountDown();
      }));
    }
    threads.push_back(std::make_unique<test::Thread>([&] {
      go.ArriveAndWait("every thread to start");
      for (int i = 0; i < rounds; ++i) {
        list.SweepSessions(false);
        std::this_thread::yield();
      }
      workersDone.Wait("the workers to finish their rounds");
      list.SetAccepting(false);
      list.SweepSessions(true);
    }));
  }
  EXPECT_EQ(wrongFound.load(), 0);
  EXPECT_FALSE(starts.empty());
  EXPECT_EQ(ends.size(), starts.size());
  for (const auto& [id, count] : starts) {
    EXPECT_EQ(count, 1) << id;
    EXPECT_EQ(ends[id], 1) << id;
  }
}

}  // namespace
}  // namespace cw
