#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/ConnectedPair.h"
#include "common/Deadline.h"
#include "support/CwException.h"
#include "tcp/CwTCPConnection.h"

namespace cw {
namespace {

using test::ConnectedPair;

// Records the intercept notifications a connection makes.
class RecordingIntercept : public TCwConnectionIntercept {
 public:
  void DataSent(const void* data, std::int32_t count) override {
    sent.emplace_back(static_cast<const char*>(data), static_cast<std::size_t>(count));
  }
  void DataReceived(const void* data, std::int32_t count) override {
    received.append(static_cast<const char*>(data), static_cast<std::size_t>(count));
  }
  void Detach() override {
    ++detaches;
    TCwConnectionIntercept::Detach();
  }
  std::vector<std::string> sent;
  std::string received;
  int detaches = 0;
};

// Line ends must be cut exactly: only a defaulted terminator drops one CR.
TEST(CwTCPConnectionTest, LineCases) {
  struct Case {
    const char* name;
    std::string sent;
    std::string terminator;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"CR LF", "abc\r\n", "", {"abc"}},
      {"LF", "abc\n", "", {"abc"}},
      {"CR CR LF keeps one CR", "abc\r\r\n", "", {"abc\r"}},
      {"explicit CR LF", "abc\r\n", "\r\n", {"abc"}},
      {"explicit CR LF drops no extra CR", "abc\r\r\n", "\r\n", {"abc\r"}},
      {"explicit terminator inside text", "a;b;;", ";", {"a", "b", ""}},
      {"empty line", "\r\n", "", {""}},
      {"two lines in one receive", "one\r\ntwo\n", "", {"one", "two"}},
  };
  for (const Case& c : cases) {
    ConnectedPair pair;
    pair.PeerSends(c.sent);
    for (const std::string& expected : c.lines) {
      EXPECT_EQ(pair.server.ReadTextLine(c.terminator), expected) << c.name;
      EXPECT_FALSE(pair.server.LineTimedOut()) << c.name;
    }
    EXPECT_EQ(pair.server.InputCount(), 0) << c.name;
  }
}

// A time-out must keep the partial line buffered as the start of the next.
TEST(CwTCPConnectionTest, TimeOutKeepsPartialLine) {
  ConnectedPair pair;
  pair.PeerSends("par");
  EXPECT_EQ(pair.server.ReadTextLine({}, 50), "");
  EXPECT_TRUE(pair.server.LineTimedOut());
  EXPECT_EQ(pair.server.InputCount(), 3);
  pair.PeerSends("tial\r\n");
  EXPECT_EQ(pair.server.ReadTextLine({}, 5000), "partial");
  EXPECT_FALSE(pair.server.LineTimedOut());
}

TEST(CwTCPConnectionTest, PeerClosesAfterOneLine) {
  ConnectedPair pair;
  pair.PeerSends("one\r\n");
  pair.PeerCloses();
  EXPECT_EQ(pair.server.ReadTextLine(), "one");
  EXPECT_THROW(pair.server.ReadTextLine(), ECwConnClosedGracefully);
  EXPECT_FALSE(pair.server.IsConnected());
}

// An incomplete line before the close: one empty time-out answer, then the
// close is raised even though the fragment is still buffered.
TEST(CwTCPConnectionTest, PeerClosesAfterPartialLine) {
  ConnectedPair pair;
  pair.PeerSends("frag");
  pair.PeerCloses();
  EXPECT_EQ(pair.server.ReadTextLine(), "");
  EXPECT_TRUE(pair.server.LineTimedOut());
  EXPECT_THROW(pair.server.ReadTextLine(), ECwConnClosedGracefully);
  EXPECT_EQ(pair.server.InputCount(), 4);
}

std::string NetworkLength(std::uint32_t length) {
  const std::uint32_t net = htonl(length);
  return std::string(reinterpret_cast<const char*>(&net), 4);
}

// Bodies read into a stream: buffered bytes first, then the socket; counted
// mode stops at the count, until-close mode collects up to the close.
TEST(CwTCPConnectionTest, ReadIntoStreamCases) {
  struct Case {
    const char* name;
    std::string first;  // sent before the read, after a "HEAD\n" line
    std::string later;  // sent while the read runs (then the peer closes if closes)
    bool closes;
    std::int64_t count;
    bool untilClosed;
    std::string expected;  // stream content after the prefix "pre"
    std::string leftOver;  // still buffered afterwards
  };
  const Case cases[] = {
      {"count 0 reads nothing", "body", "", false, 0, false, "", "body"},
      {"counted, all buffered", "body-bytes+extra", "", false, 10, false, "body-bytes", "+extra"},
      {"counted, buffered first", "body-", "bytes", false, 10, false, "body-bytes", ""},
      {"count prefix", NetworkLength(5) + "hello", "", false, -1, false, "hello", ""},
      {"until closed", "part one ", "part two", true, -1, true, "part one part two", ""},
  };
  for (const Case& c : cases) {
    ConnectedPair pair;
    pair.PeerSends("HEAD\n" + c.first);
    ASSERT_EQ(pair.server.ReadTextLine(), "HEAD") << c.name;
    if (!c.later.empty()) pair.PeerSends(c.later);
    if (c.closes) pair.PeerCloses();
    TCwMemoryStream stream("pre");
    stream.SetPosition(3);
    EXPECT_NO_THROW(pair.server.ReadIntoStream(stream, c.count, c.untilClosed)) << c.name;
    EXPECT_EQ(stream.View(), "pre" + c.expected) << c.name;
    EXPECT_EQ(stream.Position(), stream.Size()) << c.name;
    EXPECT_EQ(pair.server.InputBuffer().View(), c.leftOver) << c.name;
    EXPECT_EQ(pair.server.IsConnected(), !c.closes) << c.name;
  }
}

// A counted read that cannot get its count must fail, never hand back a
// short body as if it were whole: whether the peer closed, or this side was
// closed (as the server's stop does from its own thread) with part of the
// body already buffered.
TEST(CwTCPConnectionTest, CountedReadRaisesWhenClosedEarly) {
  struct Case {
    const char* name;
    bool peerCloses;
  };
  const Case cases[] = {{"the peer closes", true}, {"this side is closed", false}};
  for (const Case& c : cases) {
    ConnectedPair pair;
    pair.PeerSends("HEAD\nshort");
    ASSERT_EQ(pair.server.ReadTextLine(), "HEAD") << c.name;
    if (c.peerCloses)
      pair.PeerCloses();
    else
      pair.server.DropConnection();
    TCwMemoryStream stream;
    EXPECT_THROW(pair.server.ReadIntoStream(stream, 10, false), ECwConnClosedGracefully) << c.name;
  }
}

// The loop that waits for the missing bytes must end when the peer is gone.
TEST(CwTCPConnectionTest, ReadBytesRaisesWhenPeerClosesPartWay) {
  ConnectedPair pair;
  pair.PeerSends("ab");
  pair.PeerCloses();
  char bytes[4];
  EXPECT_THROW(pair.server.ReadBytes(bytes, 4), ECwConnClosedGracefully);
}

TEST(CwTCPConnectionTest, ASCIIFilterClearsBitSeven) {
  ConnectedPair pair;
  pair.server.SetASCIIFilter(true);
  pair.PeerSends(
      "\xC1\xC2"
      "C\n");
  EXPECT_EQ(pair.server.ReadTextLine(), "ABC");
}

// Each send step is seen by the intercept, so the steps show what left when.
TEST(CwTCPConnectionTest, WriteBufferingCases) {
  struct Case {
    const char* name;
    std::int32_t threshold;
    std::vector<std::string> stepsAfterWrite;
    std::vector<std::string> stepsAfterEnd;
  };
  const std::string text = "0123456789abcdefghijklmno";  // 25 bytes
  const Case cases[] = {
      {"threshold 10 sends 10 at once", 10, {"0123456789"}, {"0123456789", "abcdefghijklmno"}},
      {"threshold -1 holds everything", -1, {}, {text}},
  };
  for (const Case& c : cases) {
    ConnectedPair pair;
    auto intercept = std::make_shared<RecordingIntercept>();
    pair.server.SetIntercept(intercept);
    pair.server.SetInterceptEnabled(true);
    pair.server.BeginWriteBuffering(c.threshold);
    pair.server.WriteText(text);
    EXPECT_EQ(intercept->sent, c.stepsAfterWrite) << c.name;
    pair.server.EndWriteBuffering();
    EXPECT_EQ(intercept->sent, c.stepsAfterEnd) << c.name;
    EXPECT_FALSE(pair.server.WriteBufferingActive()) << c.name;
    EXPECT_EQ(pair.PeerReads(25), text) << c.name;
  }
}

TEST(CwTCPConnectionTest, EndWriteBufferingWithNothingBufferedSendsNothing) {
  ConnectedPair pair;
  auto intercept = std::make_shared<RecordingIntercept>();
  pair.server.SetIntercept(intercept);
  pair.server.SetInterceptEnabled(true);
  pair.server.BeginWriteBuffering(-1);
  pair.server.EndWriteBuffering();
  pair.server.WriteTextLine("");
  EXPECT_EQ(intercept->sent, std::vector<std::string>{"\r\n"});
}

TEST(CwTCPConnectionTest, WritingAfterThePeerClosed) {
  ConnectedPair pair;
  pair.PeerCloses();
  EXPECT_THROW(pair.server.ReadTextLine(), ECwConnClosedGracefully);
  EXPECT_NO_THROW(pair.server.WriteText(""));
  EXPECT_THROW(pair.server.WriteText("x"), ECwConnClosedGracefully);
}

TEST(CwTCPConnectionTest, InterceptProperty) {
  ConnectedPair pair;
  try {
    pair.server.SetInterceptEnabled(true);
    FAIL() << "no exception";
  } catch (const ECwInterceptPropIsNil& e) {
    EXPECT_EQ(e.Message(), "InterceptEnabled cannot be set to true when Intercept is nil.");
  }
  pair.server.SetIntercept(std::make_shared<RecordingIntercept>());
  pair.server.SetInterceptEnabled(true);
  pair.server.SetIntercept(nullptr);
  EXPECT_FALSE(pair.server.InterceptEnabled());
}

// The base intercept with no take-over receives only the notifications; the
// bytes still travel through the socket.
TEST(CwTCPConnectionTest, InterceptWithoutTakeOverOnlyNotified) {
  ConnectedPair pair;
  auto intercept = std::make_shared<RecordingIntercept>();
  pair.server.SetIntercept(intercept);
  pair.server.SetInterceptEnabled(true);
  pair.PeerSends("ping\n");
  EXPECT_EQ(pair.server.ReadTextLine(), "ping");
  EXPECT_EQ(intercept->received, "ping\n");
  pair.server.WriteText("pong");
  EXPECT_EQ(pair.PeerReads(4), "pong");
}

// The first drop reports and notifies once; a second one only detaches.
TEST(CwTCPConnectionTest, SecondDropConnection) {
  ConnectedPair pair;
  auto intercept = std::make_shared<RecordingIntercept>();
  pair.server.SetIntercept(intercept);
  pair.server.SetInterceptEnabled(true);
  std::vector<std::string> statuses;
  int disconnected = 0;
  pair.server.OnStatus = [&](TCwComponent&, TCwStatus, const std::string& text) {
    statuses.push_back(text);
  };
  pair.server.OnDisconnected = [&](TCwTCPConnection&) { ++disconnected; };

  pair.server.DropConnection();
  EXPECT_EQ(statuses,
            (std::vector<std::string>{"Disconnecting from 127.0.0.1.", "Not connected."}));
  EXPECT_EQ(disconnected, 1);
  EXPECT_EQ(intercept->detaches, 1);
  EXPECT_FALSE(pair.server.IsConnected());

  pair.server.DropConnection();
  EXPECT_EQ(statuses.size(), 2u);
  EXPECT_EQ(disconnected, 1);
  EXPECT_EQ(intercept->detaches, 2);
}

struct WorkLog {
  void Attach(TCwComponent& component) {
    component.OnWorkBegin = [this](TCwComponent&, TWorkMode mode, std::int64_t maximum) {
      events.push_back("begin " + std::to_string(static_cast<int>(mode)) + " " +
                       std::to_string(maximum));
    };
    component.OnWork = [this](TCwComponent&, TWorkMode mode, std::int64_t count) {
      events.push_back("work " + std::to_string(static_cast<int>(mode)) + " " +
                       std::to_string(count));
    };
    component.OnWorkEnd = [this](TCwComponent&, TWorkMode mode) {
      events.push_back("end " + std::to_string(static_cast<int>(mode)));
    };
  }
  std::vector<std::string> events;
};

// Nested pairs give one begin and one end; handlers see running totals;
// reports outside a pair are dropped; the modes do not share a record.
TEST(CwTCPConnectionTest, WorkEventsOfTheComponent) {
  TCwTCPConnection component;
  WorkLog log;
  log.Attach(component);
  component.ReportWork(TWorkMode::WorkWriting, 7);
  component.StartWork(TWorkMode::WorkWriting, 100);
  component.ReportWork(TWorkMode::WorkWriting, 40);
  component.StartWork(TWorkMode::WorkWriting, 5);
  component.ReportWork(TWorkMode::WorkReading, 3);
  component.ReportWork(TWorkMode::WorkWriting, 60);
  component.FinishWork(TWorkMode::WorkWriting);
  component.FinishWork(TWorkMode::WorkWriting);
  EXPECT_EQ(log.events,
            (std::vector<std::string>{"begin 1 100", "work 1 40", "work 1 100", "end 1"}));
}

// A stream written in chunks reports every send step inside one pair; a
// counted read reports what it consumed, buffered part included.
TEST(CwTCPConnectionTest, WorkEventsOfStreams) {
  ConnectedPair pair;
  WorkLog log;
  log.Attach(pair.server);
  TCwMemoryStream source(std::string(70000, 'x'));
  test::Thread reader([&] { EXPECT_EQ(pair.PeerReads(70000).size(), 70000u); },
                      "the peer to read the whole stream");
  pair.server.WriteFromStream(source, true, false);
  reader.Join();
  ASSERT_GE(log.events.size(), 3u);
  EXPECT_EQ(log.events.front(), "begin 1 70000");
  EXPECT_EQ(log.events[log.events.size() - 2], "work 1 70000");
  EXPECT_EQ(log.events.back(), "end 1");

  log.events.clear();
  pair.PeerSends("12345");
  EXPECT_EQ(pair.server.ReadTextLine({}, 0), "");  // buffers what came, if anything
  test::Thread writer([&] { pair.PeerSends("67890"); }, "the peer to send the rest");
  TCwMemoryStream target;
  pair.server.ReadIntoStream(target, 10, false);
  writer.Join();
  EXPECT_EQ(target.View(), "1234567890");
  ASSERT_GE(log.events.size(), 3u);
  EXPECT_EQ(log.events.front(), "begin 0 10");
  EXPECT_EQ(log.events[log.events.size() - 2].rfind("work 0 ", 0), 0u);
  EXPECT_EQ(log.events.back(), "end 0");
}

// A close with unread input must not reset the connection under a response
// the peer has not read yet: the peer gets every byte and a clean end.
TEST(CwTCPConnectionTest, CloseConnectionDeliversResponseDespiteUnreadInput) {
  ConnectedPair pair;
  pair.PeerSends(std::string(60000, 'q'));  // never read by the server
  const std::string response(200000, 'r');
  test::Thread serverSide(
      [&] {
        pair.server.WriteText(response);
        pair.server.CloseConnection();
      },
      "the server side to write and close");
  std::string received;
  EXPECT_NO_THROW(received = pair.PeerReadsUntilClosed());
  pair.PeerCloses();
  serverSide.Join();
  EXPECT_EQ(received.size(), response.size());
  EXPECT_FALSE(pair.server.IsConnected());
}

// After a request read to its end, the close must not wait for the peer to
// close (that wait is a second sleep and wake-up on every request), yet
// with unread input it must still linger, or the peer's stack would reset
// the connection under the response. A client that said its request was
// the last is taken at its word only for what came after the last receive.
TEST(CwTCPConnectionTest, CloseAfterRequestLingersOnlyForUnreadInput) {
  struct Case {
    const char* name;
    std::size_t peerSends;
    bool serverReads;
    bool clientSaidLast;
    bool unread;
  };
  const Case cases[] = {
      {"nothing sent", 0, false, false, false},
      {"input never read", 60000, false, false, true},
      {"input never read, the client said last", 60000, false, true, true},
      {"input read whole, the client said last", 100, true, true, false},
      {"more input than the last receive took, the client said last", 60000, true, true, true},
  };
  for (const Case& c : cases) {
    ConnectedPair pair;
    // The sends land whole in the server's socket before it reads: loopback
    // delivers them within the send.
    if (c.peerSends > 0) pair.PeerSends(std::string(c.peerSends, 'q'));
    pair.server.SetRecvBufferSize(1024);
    if (c.serverReads) {
      // As a request is read: what one receive took is taken from the buffer.
      std::string request(std::min<std::size_t>(c.peerSends, 1024), '\0');
      pair.server.ReadBytes(request.data(), static_cast<std::int32_t>(request.size()));
    }
    const std::string response(200000, 'r');
    const auto start = std::chrono::steady_clock::now();
    test::Thread serverSide(
        [&] {
          pair.server.WriteText(response);
          pair.server.CloseAfterRequest(c.clientSaidLast);
        },
        "the server side to write and close");
    std::string received;
    EXPECT_NO_THROW(received = pair.PeerReadsUntilClosed()) << c.name;
    // Without unread input the server is done before the peer closes.
    if (!c.unread) serverSide.Join();
    pair.PeerCloses();
    if (c.unread) serverSide.Join();
    EXPECT_EQ(received.size(), response.size()) << c.name;
    EXPECT_FALSE(pair.server.IsConnected()) << c.name;
    if (!c.unread) {
      EXPECT_LT(std::chrono::steady_clock::now() - start,
                std::chrono::milliseconds(TCwTCPConnection::CloseDrainMs))
          << c.name << ": waited for the peer's close";
    }
  }
}

}  // namespace
}  // namespace cw
