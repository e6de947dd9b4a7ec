#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/LiveServer.h"
#include "common/LoopbackClient.h"
#include "common/RecordingByteSink.h"
#include "common/ScriptedByteSource.h"
#include "http/CwHTTPServer.h"
#include "http/CwKeepAlive.h"
#include "support/CwException.h"

namespace cw {
namespace {

// Whether the client asked to close, and whether it will send anything
// after this request (an HTTP/1.0 client that did not ask to keep the
// connection sends nothing more).
TEST(KeepAliveRulesTest, ConnectionTokens) {
  struct Case {
    std::vector<std::string> lines;
    bool closes;
    bool lastOver11;
    bool lastOver10;
  };
  const Case cases[] = {
      {{}, false, false, true},
      {{"Connection: close"}, true, true, true},
      {{"connection: CLOSE"}, true, true, true},
      {{"Connection: keep-alive"}, false, false, false},
      {{"Connection: Keep-Alive ,  TE"}, false, false, false},
      {{"Connection: keep-alive, Close"}, true, true, true},
      {{"Connection: Upgrade ,  close  "}, true, true, true},
      {{"Connection: closed"}, false, false, true},
      {{"Connection: keep-alived"}, false, false, true},
      {{"Connection: keep-alive", "Connection: close"}, true, true, true},
      // A value folded onto a continuation line is read joined.
      {{"Connection: keep-alive,", " close"}, true, true, true},
      {{"X-Connection: close"}, false, false, true},
      {{"X-Connection: keep-alive"}, false, false, true},
  };
  for (const Case& c : cases) {
    TCwHeaderList headers;
    std::string described;
    for (const std::string& line : c.lines) {
      headers.Add(line);
      described += line + "|";
    }
    EXPECT_EQ(AsksToClose(headers), c.closes) << described;
    const TCwConnectionTokens tokens = ReadConnectionTokens(headers);
    EXPECT_EQ(SaysLastRequest(tokens, true), c.lastOver11) << described;
    EXPECT_EQ(SaysLastRequest(tokens, false), c.lastOver10) << described;
  }
}

// The answers a handler gives by path, so that a case can ask for an error,
// a failure or an answer without a length.
void Answer(TCwHTTPRequestInfo& request, TCwHTTPResponseInfo& response) {
  const std::string& path = request.RequestPath();
  if (path == "/fail") throw ECwException("failed");
  if (path == "/bad") response.SetStatus(400);
  if (path == "/nolength") response.SetBodyLength(-2);
  response.SetMediaType("text/plain");
  response.SetBodyText(path);
}

const std::string Close = "Connection: close\r\n";

// Requests read from a scripted source and answered into a recording sink:
// every case at every split of its input and one byte per receive, so that
// a cycle that assumes a request comes whole, or loses bytes a client sent
// ahead, shows.
TEST(KeepAliveCycleTest, RequestsOnOneConnection) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
    TCwRequestsEnd end;
    std::int32_t maxRequests = TCwHTTPServer::DefaultMaxKeepAliveRequests;
  };
  const std::string getA = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string getB = "GET /b HTTP/1.1\r\n\r\n";
  const Case cases[] = {
      {"two requests in one read", getA + getB, test::TextAnswer("/a") + test::TextAnswer("/b"),
       TCwRequestsEnd::ReadToEnd},
      {"three, the last asks to close, a fourth is never read",
       getA + getB + "GET /c HTTP/1.1\r\nConnection: Close\r\n\r\n" + getA,
       test::TextAnswer("/a") + test::TextAnswer("/b") + test::TextAnswer("/c"),
       TCwRequestsEnd::ClientSaidLast},
      {"close among other tokens",
       "GET /a HTTP/1.1\r\nconnection: keep-alive, CLOSE\r\n\r\n" + getB, test::TextAnswer("/a"),
       TCwRequestsEnd::ClientSaidLast},
      {"HTTP/1.0 carries one request", "GET /a HTTP/1.0\r\n\r\n" + getB, test::TextAnswer("/a"),
       TCwRequestsEnd::ClientSaidLast},
      {"an HTTP/1.0 client that asks to keep may send again",
       "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + getB, test::TextAnswer("/a"),
       TCwRequestsEnd::ReadToEnd},
      {"no version carries one request", "GET /a\r\n\r\n" + getB, test::TextAnswer("/"),
       TCwRequestsEnd::ClientSaidLast},
      {"a body with its length, then the next request",
       "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello" + getB,
       test::TextAnswer("/a") + test::TextAnswer("/b"), TCwRequestsEnd::ReadToEnd},
      {"an error answer closes and says so", "GET /bad HTTP/1.1\r\n\r\n" + getB,
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nServer: CorvaneWebServer/1.0\r\n"
       "Content-Type: text/plain\r\nContent-Length: 4\r\n\r\n/bad",
       TCwRequestsEnd::ReadToEnd},
      {"a failing handler's 500 closes", "GET /fail HTTP/1.1\r\n\r\n" + getB,
       "HTTP/1.1 500 Internal Server Error\r\nCache-Control: no-store\r\nConnection: close\r\n"
       "Server: CorvaneWebServer/1.0\r\nContent-Type: text/html\r\nContent-Length: 6\r\n\r\n"
       "failed",
       TCwRequestsEnd::ReadToEnd},
      {"an answer without a length ends with the close", "GET /nolength HTTP/1.1\r\n\r\n" + getB,
       "HTTP/1.1 200 OK\r\nConnection: close\r\nServer: CorvaneWebServer/1.0\r\n"
       "Content-Type: text/plain\r\n\r\n/nolength",
       TCwRequestsEnd::ReadToEnd},
      {"a chunked body is refused and its bytes left unread",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + getB,
       "HTTP/1.1 411 Length Required\r\nConnection: close\r\nCache-Control: no-store\r\n"
       "Server: CorvaneWebServer/1.0\r\nContent-Type: text/html\r\nContent-Length: 52\r\n\r\n"
       "<HTML><BODY><B>411 Length Required</B></BODY></HTML>",
       TCwRequestsEnd::InputUnread},
      // A client reads no body after a HEAD answer: a page sent with one on
      // a kept connection was read as the start of the next answer.
      {"a HEAD answer that carries a page closes and says so", "HEAD /a HTTP/1.1\r\n\r\n" + getB,
       test::TextAnswer("/a", Close), TCwRequestsEnd::ReadToEnd},
      {"the last request allowed says it closes", getA + getB + getA,
       test::TextAnswer("/a") + test::TextAnswer("/b", Close), TCwRequestsEnd::ReadToEnd, 2},
      {"a request cut short after a kept answer", getA + "GET /b HT", test::TextAnswer("/a"),
       TCwRequestsEnd::ReadToEnd},
  };
  // One server for every case: making one reads the system's MIME types.
  TCwHTTPServer server;
  server.OnCommandGet = [](TCwPeerThread&, TCwHTTPRequestInfo& request,
                           TCwHTTPResponseInfo& response) { Answer(request, response); };
  TCwPeerThread thread;
  for (const Case& c : cases) {
    server.SetMaxKeepAliveRequests(c.maxRequests);
    for (std::size_t split = 0; split <= c.input.size() + 1; ++split) {
      const bool oneByte = split > c.input.size();
      test::ScriptedByteSource source(c.input);
      if (oneByte)
        source.OneBytePerReceive();
      else
        source.SplitAt(split);
      test::RecordingByteSink sink;
      TCwRequestsEnd end = TCwRequestsEnd::InputUnread;
      try {
        end = server.ServeRequests(thread, source, sink);
      } catch (const ECwConnClosedGracefully&) {
        // Only the request cut short ends this way: its line never came whole.
        end = TCwRequestsEnd::ReadToEnd;
      }
      const std::string at = oneByte ? "one byte per receive" : "split at " + std::to_string(split);
      EXPECT_EQ(sink.Bytes(), c.expected) << c.name << ", " << at;
      EXPECT_EQ(end, c.end) << c.name << ", " << at;
    }
  }
}

// An answer that fails after its head went out is short: the sink is told,
// so that a stream of a connection that stays open is not ended as if the
// body were whole. A failure before the head is a 500 like any other.
TEST(KeepAliveCycleTest, AFailureAfterTheHeadIsSaidToTheSink) {
  struct Case {
    const char* path;
    int cutShorts;
  };
  const Case cases[] = {{"/fail", 0}, {"/fail-after-head", 1}, {"/a", 0}};
  TCwHTTPServer server;
  server.OnCommandGet = [](TCwPeerThread&, TCwHTTPRequestInfo& request,
                           TCwHTTPResponseInfo& response) {
    if (request.RequestPath() == "/fail-after-head") {
      response.SetBodyLength(100);
      response.SendHeader();
      throw ECwException("failed");
    }
    Answer(request, response);
  };
  for (const Case& c : cases) {
    TCwPeerThread thread;
    test::ScriptedByteSource source(std::string("GET ") + c.path + " HTTP/1.1\r\n\r\n");
    test::RecordingByteSink sink;
    server.ServeRequests(thread, source, sink);
    EXPECT_EQ(sink.CutShorts(), c.cutShorts) << c.path;
  }
}

// With keep-alive off every answer ends its connection and says nothing
// about it: the bytes of one request per connection.
TEST(KeepAliveCycleTest, OffCarriesOneRequest) {
  TCwHTTPServer server;
  server.SetKeepAlive(false);
  server.OnCommandGet = [](TCwPeerThread&, TCwHTTPRequestInfo& request,
                           TCwHTTPResponseInfo& response) { Answer(request, response); };
  for (const char* path : {"/a", "/bad"}) {
    TCwPeerThread thread;
    test::ScriptedByteSource source(std::string("GET ") + path +
                                    " HTTP/1.1\r\n\r\nGET /next HTTP/1.1\r\n\r\n");
    test::RecordingByteSink sink;
    EXPECT_EQ(server.ServeRequests(thread, source, sink), TCwRequestsEnd::ReadToEnd);
    EXPECT_EQ(sink.Bytes().find("Connection"), std::string::npos) << path;
    EXPECT_EQ(sink.Bytes().find("/next"), std::string::npos) << path;
  }
}

// A live server with keep-alive on, counting connections and requests.
class KeepAliveLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    live.server.SetKeepAlive(true);
    live.server.OnConnect = [this](TCwPeerThread&) { ++connects; };
    live.server.OnCommandGet = [this](TCwPeerThread&, TCwHTTPRequestInfo& request,
                                      TCwHTTPResponseInfo& response) {
      ++requests;
      Answer(request, response);
    };
  }

  std::atomic<int> connects{0};
  std::atomic<int> requests{0};
  test::LiveServer live;
};

// Bytes a client sends ahead are answered in order on the one connection.
TEST_F(KeepAliveLiveTest, PipelinedBurst) {
  live.Start();
  constexpr int count = 50;
  std::string burst;
  std::string expected;
  for (int i = 0; i < count; ++i) {
    const std::string path = "/p" + std::to_string(i);
    burst += "GET " + path + " HTTP/1.1\r\n\r\n";
    expected += test::TextAnswer(path);
  }
  test::LoopbackClient client(live.Port());
  client.Send(burst);
  std::string answers;
  for (int i = 0; i < count; ++i) answers += client.ReadAnswer();
  EXPECT_EQ(answers, expected);
  client.Close();
  EXPECT_TRUE(live.WaitForDisconnects(1));
  EXPECT_EQ(connects.load(), 1);
  EXPECT_EQ(requests.load(), count);
}

// A kept connection that stays silent is closed after the idle time; one
// whose client closes between requests ends quietly.
TEST_F(KeepAliveLiveTest, IdleTimeoutAndClientClose) {
  live.server.SetKeepAliveTimeout(200);
  live.Start();
  test::LoopbackClient idle(live.Port());
  idle.Send("GET /a HTTP/1.1\r\n\r\n");
  EXPECT_EQ(idle.ReadAnswer(), test::TextAnswer("/a"));
  test::LoopbackClient leaving(live.Port());
  leaving.Send("GET /b HTTP/1.1\r\n\r\n");
  EXPECT_EQ(leaving.ReadAnswer(), test::TextAnswer("/b"));
  leaving.Close();
  // The idle one is closed by the server: its read ends with nothing more.
  EXPECT_EQ(idle.ReadAll(), "");
  EXPECT_TRUE(live.WaitForDisconnects(2));
  EXPECT_EQ(requests.load(), 2);
}

// A stop closes kept connections that wait for their next request at once
// and returns every thread.
TEST_F(KeepAliveLiveTest, StopWithIdleKeptConnections) {
  live.Start();
  std::vector<std::unique_ptr<test::LoopbackClient>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<test::LoopbackClient>(live.Port()));
    clients.back()->Send("GET /a HTTP/1.1\r\n\r\n");
    ASSERT_EQ(clients.back()->ReadAnswer(), test::TextAnswer("/a"));
  }
  live.server.SetActive(false);
  EXPECT_EQ(live.server.PeerThreadCount(), 0u);
  EXPECT_EQ(live.Disconnects(), 20);
  for (auto& client : clients) EXPECT_EQ(client->ReadAll(), "");
}

}  // namespace
}  // namespace cw
