#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/Deadline.h"
#include "common/LiveServer.h"
#include "common/LoopbackClient.h"
#include "common/RecordingByteSink.h"
#include "common/TempFolder.h"
#include "http/CwHTTPServer.h"
#include "http/CwLiveReload.h"
#include "http/CwLiveReloadInjection.h"
#include "socket/CwLocalAddresses.h"

namespace cw {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const std::string Tag(TCwLiveReload::ScriptTag);

// File answers into a recording sink from a server with live reload on,
// for pages whose modification time is fixed.
class InjectionTest : public ::testing::Test {
 protected:
  struct Answer {
    std::string bytes;
    std::int64_t returned = 0;

    std::string Head() const { return bytes.substr(0, bytes.find("\r\n\r\n")); }
    std::string Body() const { return bytes.substr(bytes.find("\r\n\r\n") + 4); }
    std::string Header(const std::string& name) const {
      return test::Exchanged{bytes}.Header(name);
    }
    std::string StatusLine() const { return bytes.substr(0, bytes.find("\r\n")); }
  };

  std::string WriteFile(const std::string& name, const std::string& content) {
    const std::string path = folder.Write(name, content);
    const timespec times[2] = {{784111777, 0}, {784111777, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }

  Answer Serve(const std::string& file, const std::string& method = "GET",
               const std::vector<std::string>& lines = {},
               const std::string& mediaType = "text/html") {
    test::RecordingByteSink sink;
    TCwHTTPResponseInfo response(sink);
    response.SetMediaType(mediaType);
    TCwHTTPRequestInfo request;
    request.SetRequestMethod(method);
    for (const std::string& line : lines) request.HeaderLines().Add(line);
    response.SetFilters(filters, request);
    const std::int64_t returned = server.SendFileConditional(thread, request, response, file);
    if (!response.HeaderSent()) response.SendHeader();
    return {sink.Bytes(), returned};
  }

  // The file's own entity tag, as a server without live reload gives it.
  std::string PlainTag(const std::string& file) {
    TCwHTTPServer plain;
    test::RecordingByteSink sink;
    TCwHTTPResponseInfo response(sink);
    TCwHTTPRequestInfo request;
    request.SetRequestMethod("HEAD");
    plain.SendFileConditional(thread, request, response, file);
    return test::Exchanged{sink.Bytes()}.Header("ETag");
  }

  TCwHTTPServer server;
  TCwLiveReloadInjection injection;
  // The server's filters with live reload on.
  std::vector<TCwResponseFilter*> filters{&injection};
  TCwPeerThread thread;
  test::TempFolder folder;
};

// Where the tag goes in each kind of page, and that the length and the
// bytes sent count it.
TEST_F(InjectionTest, PlacesTheTagInEveryKindOfPage) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    const char* name;
    std::string page;
    std::string expected;
  } cases[] = {
      {"</body>", "<html><body>hi</body></html>\n", "<html><body>hi" + Tag + "</body></html>\n"},
      {"</BODY>", "<HTML><BODY>hi</BODY></HTML>", "<HTML><BODY>hi" + Tag + "</BODY></HTML>"},
      {"mixed case, blank before >", "<body>hi</Body \n></html>",
       "<body>hi" + Tag + "</Body \n></html>"},
      {"two </body>, the last", "<body><pre>&lt;/body></pre></body>x</body>y",
       "<body><pre>&lt;/body></pre></body>x" + Tag + "</body>y"},
      {"only </html>", "<html><p>hi</html>", "<html><p>hi" + Tag + "</html>"},
      {"neither", "<p>hi", "<p>hi" + Tag},
      {"empty file", "", Tag},
      {"</bodyx> is no end of body", "<p>a</bodyx>", "<p>a</bodyx>" + Tag},
      {"UTF-8 BOM stays first", bom + "<p>h\xC3\xA9</body>",
       bom + "<p>h\xC3\xA9" + Tag + "</body>"},
  };
  for (const Case& c : cases) {
    const std::string file = WriteFile("page.html", c.page);
    const Answer answer = Serve(file);
    EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 200 OK") << c.name;
    EXPECT_EQ(answer.Body(), c.expected) << c.name;
    EXPECT_EQ(answer.Header("Content-Length"), std::to_string(c.expected.size())) << c.name;
    EXPECT_EQ(answer.returned, static_cast<std::int64_t>(c.expected.size())) << c.name;
    EXPECT_EQ(TCwLiveReload::WithScriptTag(c.page), c.expected) << c.name;
  }
}

// A cache must not take the page with the script for the file without it,
// and a client holding either must be answered right.
TEST_F(InjectionTest, TheTagOfThePageDiffersFromTheFiles) {
  const std::string file = WriteFile("page.html", "<body>hi</body>");
  const std::string plain = PlainTag(file);
  const Answer whole = Serve(file);
  const std::string live = whole.Header("ETag");
  EXPECT_NE(live, plain);
  EXPECT_EQ(live, TCwLiveReload::LiveEntityTag(plain));
  ASSERT_EQ(live.front(), '"');
  ASSERT_EQ(live.back(), '"');

  const Answer kept = Serve(file, "GET", {"If-None-Match: " + live});
  EXPECT_EQ(kept.StatusLine(), "HTTP/1.1 304 Not Modified");
  EXPECT_EQ(kept.Body(), "");
  EXPECT_EQ(kept.Header("ETag"), live);
  // A copy from before live reload was on lacks the script.
  const Answer stale = Serve(file, "GET", {"If-None-Match: " + plain});
  EXPECT_EQ(stale.StatusLine(), "HTTP/1.1 200 OK");
  EXPECT_EQ(stale.Body(), "<body>hi" + Tag + "</body>");
}

// HEAD announces the length GET sends, or a client that compares them (or
// a cache that keeps the HEAD's) would cut the page short.
TEST_F(InjectionTest, HeadAnnouncesTheLengthGetSends) {
  const std::string file = WriteFile("page.html", "<html><body>hi</body></html>");
  const Answer get = Serve(file);
  const Answer head = Serve(file, "HEAD");
  EXPECT_EQ(head.StatusLine(), "HTTP/1.1 200 OK");
  EXPECT_EQ(head.Body(), "");
  EXPECT_EQ(head.Header("Content-Length"), get.Header("Content-Length"));
  EXPECT_EQ(head.Header("ETag"), get.Header("ETag"));
}

// What stays exactly as the file: a range, a stylesheet, a page over the
// size bound, and every page while live reload is off.
TEST_F(InjectionTest, LeavesOtherAnswersUntouched) {
  const std::string page = "<html><body>hi</body></html>";
  const std::string html = WriteFile("page.html", page);
  const std::string css = WriteFile("site.css", "p{}</body>");

  const Answer range = Serve(html, "GET", {"Range: bytes=0-5"});
  EXPECT_EQ(range.StatusLine(), "HTTP/1.1 206 Partial Content");
  EXPECT_EQ(range.Body(), "<html>");
  EXPECT_EQ(range.Header("ETag"), PlainTag(html));

  const Answer style = Serve(css, "GET", {}, "text/css");
  EXPECT_EQ(style.Body(), "p{}</body>");
  EXPECT_EQ(style.Header("ETag"), PlainTag(css));

  const Answer typed = Serve(html, "GET", {}, "text/html; charset=UTF-8");
  EXPECT_THAT(typed.Body(), HasSubstr(Tag)) << "a type with parameters is still HTML";

  const std::string large = folder.SparseFile("large.html", TCwLiveReload::MaxPageSize + 1);
  const Answer big = Serve(large);
  EXPECT_EQ(big.Header("Content-Length"), std::to_string(TCwLiveReload::MaxPageSize + 1));
  EXPECT_EQ(big.Header("ETag"), PlainTag(large));

  filters.clear();
  const Answer off = Serve(html);
  EXPECT_EQ(off.Body(), page);
  EXPECT_EQ(off.Header("ETag"), PlainTag(html));
}

TEST(LiveReloadTest, EventsCarryEncodedPaths) {
  struct Case {
    const char* name;
    TCwFolderChange change;
    const char* expected;
  } cases[] = {
      {"plain paths",
       {{"css/site.css", "index.html"}, false},
       R"({"paths":["css/site.css","index.html"],"more":false})"},
      {"quote, backslash, blank, newline and non-ASCII bytes",
       {{"a\"b\\c d\ne\xC3\xA9\xFF.html"}, false},
       R"({"paths":["a%22b%5Cc%20d%0Ae%C3%A9%FF.html"],"more":false})"},
      {"more than listed", {{}, true}, R"({"paths":[],"more":true})"},
  };
  for (const Case& c : cases) EXPECT_EQ(TCwLiveReload::EventOf(c.change), c.expected) << c.name;
}

TEST(LiveReloadTest, ReservedPathsAndMediaTypes) {
  EXPECT_TRUE(TCwLiveReload::IsReservedPath("/.corvane/live"));
  EXPECT_TRUE(TCwLiveReload::IsReservedPath("/.corvane/live.js"));
  for (const char* other : {"/.corvane/live/", "/.corvane/LIVE", "/.corvane", "/live.js", ""})
    EXPECT_FALSE(TCwLiveReload::IsReservedPath(other)) << other;
  for (const char* html : {"text/html", "TEXT/HTML", " text/html ; charset=utf-8"})
    EXPECT_TRUE(TCwLiveReload::IsHtmlMediaType(html)) << html;
  for (const char* other : {"text/htmlx", "application/xhtml+xml", "text/css", ""})
    EXPECT_FALSE(TCwLiveReload::IsHtmlMediaType(other)) << other;
}

// Another site's page must not watch which files change; the developer's
// own pages, on this server or another local one, must.
TEST(LiveReloadTest, AnswersOnlyAllowedOrigins) {
  TCwLiveReload reload;
  std::vector<std::string> refusals;
  reload.OnRefusal = [&](const std::string& line) { refusals.push_back(line); };
  std::vector<std::string> corsOrigins;
  reload.ReadCorsOrigins = [&] { return corsOrigins; };
  struct Case {
    std::string name;
    std::string origin;
    std::string host;
    std::vector<std::string> cors;
    bool allowed;
  };
  std::vector<Case> cases = {
      {"no Origin", "", "localhost:8080", {}, true},
      {"own origin", "http://devbox.test:8080", "devbox.test:8080", {}, true},
      {"own origin, default port", "https://tunnel.test", "tunnel.test:443", {}, true},
      {"local", "http://localhost:3000", "127.0.0.1:8080", {}, true},
      {"loopback literal", "http://127.0.0.1:5173", "localhost:8080", {}, true},
      {"foreign", "http://evil.example", "localhost:8080", {}, false},
      {"foreign host, our port", "http://evil.example:8080", "localhost:8080", {}, false},
      {"null", "null", "localhost:8080", {}, false},
      {"malformed", "http://localhost:3000/x", "localhost:8080", {}, false},
      {"over-long", "http://" + std::string(400, 'a'), "localhost:8080", {}, false},
      {"listed", "https://app.example.test", "localhost:8080", {"https://app.example.test"}, true},
      {"not listed", "https://app.example.test", "localhost:8080", {"https://other.test"}, false},
      {"any origin", "http://evil.example", "localhost:8080", {"*"}, true},
  };
  const std::vector<std::string> addresses = LocalNetworkAddresses();
  if (!addresses.empty())
    cases.push_back(
        {"LAN address", "http://" + addresses.front() + ":3000", "localhost:8080", {}, true});
  for (const Case& c : cases) {
    corsOrigins = c.cors;
    // HEAD of the stream: its header alone, so that an allowed one returns.
    for (const auto& [method, path] :
         {std::pair{"GET", TCwLiveReload::ScriptPath}, std::pair{"HEAD", TCwLiveReload::StreamPath},
          std::pair{"GET", TCwLiveReload::StreamPath}}) {
      if (c.allowed && method == std::string_view("GET") && path == TCwLiveReload::StreamPath)
        continue;
      TCwHTTPRequestInfo request;
      request.SetRequestMethod(method);
      request.SetRequestPath(std::string(path));
      request.HeaderLines().Add("Host: " + c.host);
      request.SetRequestHost(c.host);
      if (!c.origin.empty()) request.HeaderLines().Add("Origin: " + c.origin);
      test::RecordingByteSink sink;
      TCwHTTPResponseInfo response(sink);
      refusals.clear();
      reload.Answer(request, response);
      const std::string where = c.name + " " + method + " " + std::string(path);
      EXPECT_EQ(response.StatusCode(), c.allowed ? 200 : 403) << where;
      EXPECT_EQ(refusals.size(), c.allowed ? 0u : 1u) << where;
      if (!c.allowed) {
        EXPECT_THAT(response.BodyText(), Not(HasSubstr("EventSource"))) << where;
        EXPECT_EQ(sink.Bytes(), "") << where;
        EXPECT_EQ(reload.StreamCount(), 0u) << where;
      }
    }
  }
}

// A live server whose handler answers the reserved paths and nothing else.
class StreamTest : public ::testing::Test {
 protected:
  StreamTest() {
    live.server.SetRequestHandlers({reload.get()});
    live.server.SetKeepAlive(true);
    // Far shorter than any stream lives in these tests.
    live.server.SetKeepAliveTimeout(50);
    live.server.OnCommandGet = [](TCwPeerThread&, TCwHTTPRequestInfo&,
                                  TCwHTTPResponseInfo& response) {
      // Reached only by what the stage passed on.
      response.SetStatus(404);
    };
    live.Start();
  }

  // A client with its stream open: the head read, and the preamble.
  std::unique_ptr<test::LoopbackClient> OpenStream() {
    auto client = std::make_unique<test::LoopbackClient>(live.Port());
    client->Send("GET /.corvane/live HTTP/1.1\r\nHost: localhost\r\n\r\n");
    const std::string head = client->ReadHeader();
    EXPECT_THAT(head, HasSubstr("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(client->ReadLine(), "retry: 1000");
    EXPECT_EQ(client->ReadLine(), "");
    return client;
  }

  bool WaitForStreams(std::size_t count) {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (reload->StreamCount() != count) {
      if (std::chrono::steady_clock::now() > limit) return false;
      // Nothing to wait on: the count changes on the server's threads.
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::shared_ptr<TCwLiveReload> reload = std::make_shared<TCwLiveReload>();
  test::LiveServer live;
};

TEST_F(StreamTest, HeadOfTheStreamAndTheScript) {
  test::LoopbackClient client(live.Port());
  client.Send("GET /.corvane/live HTTP/1.1\r\nHost: localhost\r\n\r\n");
  const test::Exchanged stream{client.ReadHeader()};
  EXPECT_EQ(stream.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(stream.Header("Cache-Control"), "no-store");
  EXPECT_EQ(stream.Header("Connection"), "close");
  EXPECT_EQ(stream.Header("Content-Length"), "");
  client.Close();

  const test::Exchanged script =
      test::ExchangeOnce(live.Port(), test::MakeRequest("GET", "/.corvane/live.js"));
  EXPECT_EQ(script.StatusLine(), "HTTP/1.1 200 OK");
  EXPECT_EQ(script.Header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(script.Body(), TCwLiveReload::ClientScript());
  EXPECT_THAT(script.Body(), HasSubstr("new EventSource(\"/.corvane/live\")"));
}

// Each change reaches every open stream as one event, in order.
TEST_F(StreamTest, EveryStreamGetsEveryChange) {
  auto first = OpenStream();
  auto second = OpenStream();
  ASSERT_TRUE(WaitForStreams(2));
  EXPECT_EQ(reload->Publish({{"index.html"}, false}), 2U);
  EXPECT_EQ(reload->Publish({{"a.css", "b.css"}, false}), 2U);
  for (auto* client : {first.get(), second.get()}) {
    EXPECT_EQ(client->ReadLine(), R"(data: {"paths":["index.html"],"more":false})");
    EXPECT_EQ(client->ReadLine(), "");
    EXPECT_EQ(client->ReadLine(), R"(data: {"paths":["a.css","b.css"],"more":false})");
  }
}

// Open streams hold no thread: with more streams than the pool may ever
// have workers, other requests are still answered and every stream still
// gets every change. Streams that each kept a worker would starve both.
TEST_F(StreamTest, StreamsHoldNoWorker) {
  live.server.SetActive(false);
  // The pool keeps its base size (one worker per core) and never grows.
  live.server.SetMaxWorkers(1);
  live.Start();
  const std::size_t workers = live.server.WorkerCount();
  std::vector<std::unique_ptr<test::LoopbackClient>> streams;
  for (std::size_t i = 0; i < workers + 2; ++i) streams.push_back(OpenStream());
  ASSERT_TRUE(WaitForStreams(streams.size()));
  const test::Exchanged script =
      test::ExchangeOnce(live.Port(), test::MakeRequest("GET", "/.corvane/live.js"));
  EXPECT_EQ(script.StatusLine(), "HTTP/1.1 200 OK");
  EXPECT_EQ(reload->Publish({{"index.html"}, false}), streams.size());
  for (auto& client : streams)
    EXPECT_EQ(client->ReadLine(), R"(data: {"paths":["index.html"],"more":false})");
  EXPECT_EQ(live.server.WorkerCount(), workers);
}

// The wait for a kept connection's next request does not apply while the
// stream's own answer is still going.
TEST_F(StreamTest, AStreamOutlivesTheKeptConnectionsIdleTime) {
  auto client = OpenStream();
  ASSERT_TRUE(WaitForStreams(1));
  // The idle time passing is what is under test.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(reload->Publish({{"late.html"}, false}), 1U);
  EXPECT_EQ(client->ReadLine(), R"(data: {"paths":["late.html"],"more":false})");
}

// A client that went away is found by the heartbeat, which frees its slot;
// the heartbeat itself is a comment the client ignores.
TEST_F(StreamTest, HeartbeatFindsClientsThatLeft) {
  reload->SetHeartbeat(50ms);
  auto staying = OpenStream();
  auto leaving = OpenStream();
  ASSERT_TRUE(WaitForStreams(2));
  EXPECT_EQ(staying->ReadLine(), ":");
  leaving->Reset();
  EXPECT_TRUE(WaitForStreams(1));
}

TEST_F(StreamTest, StreamsBeyondTheBoundAreRefused) {
  reload->SetMaxStreams(2);
  reload->SetHeartbeat(50ms);
  auto first = OpenStream();
  auto second = OpenStream();
  ASSERT_TRUE(WaitForStreams(2));
  const test::Exchanged refused =
      test::ExchangeOnce(live.Port(), test::MakeRequest("GET", "/.corvane/live"));
  EXPECT_EQ(refused.StatusLine(), "HTTP/1.1 503 Service Unavailable");
  first->Close();
  ASSERT_TRUE(WaitForStreams(1)) << "a closed stream keeps its slot";
  auto third = OpenStream();
  EXPECT_TRUE(WaitForStreams(2));
}

// A stream ends while its connection is still on the server's list, so
// that whoever sees the list empty (a stop, the owner of the handlers) may
// let go of what the stream reports to. A stream released after its
// connection left reported into handlers that may be gone already.
TEST_F(StreamTest, AStreamEndsBeforeItsConnectionLeaves) {
  live.server.SetActive(false);
  std::mutex lock;
  std::condition_variable ended;
  std::optional<std::size_t> connectionsAtEnd;
  reload->OnStreamCountChanged = [&](std::size_t streams) {
    if (streams != 0) return;
    const std::size_t connections = live.server.PeerThreadCount();
    std::scoped_lock guard(lock);
    connectionsAtEnd = connections;
    ended.notify_all();
  };
  live.Start();
  OpenStream()->Close();
  {
    std::unique_lock guard(lock);
    test::WaitFor(
        ended, guard, [&] { return connectionsAtEnd.has_value(); }, "the stream's end");
    EXPECT_EQ(*connectionsAtEnd, 1U);
  }
  live.server.SetActive(false);
}

// The stop must not wait for the streams' next heartbeat.
TEST_F(StreamTest, StopEndsOpenStreamsAtOnce) {
  std::vector<std::unique_ptr<test::LoopbackClient>> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(OpenStream());
  ASSERT_TRUE(WaitForStreams(4));
  const auto before = std::chrono::steady_clock::now();
  live.server.SetActive(false);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(reload->StreamCount(), 0U);
  for (auto& client : clients) EXPECT_TRUE(client->ReadUntilClosed().has_value());
}

// A sink whose writes can be held, as a client that stops reading holds
// a stream in its write.
class HeldSink final : public TCwByteSink {
 public:
  std::size_t Write(std::string_view bytes) override {
    std::unique_lock guard(lock_);
    ++writers_;
    changed_.notify_all();
    test::WaitFor(
        changed_, guard, [&] { return !held_; }, "the test to release a held write");
    --writers_;
    bytes_ += bytes;
    changed_.notify_all();
    return bytes.size();
  }
  std::int64_t SendFile(TCwFileStream&, std::int64_t, std::int64_t) override { return 0; }
  void Flush() override {}

  void Hold(bool held) {
    std::scoped_lock guard(lock_);
    held_ = held;
    changed_.notify_all();
  }
  // Waits until a write is held, or the bytes hold the text.
  bool AwaitHeldWriter() {
    return Await([&] { return writers_ > 0; });
  }
  bool AwaitText(std::string_view text) {
    return Await([&] { return bytes_.find(text) != std::string::npos; });
  }
  std::string Bytes() {
    std::scoped_lock guard(lock_);
    return bytes_;
  }

 private:
  template <typename Predicate>
  bool Await(Predicate done) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, 10s, done);
  }

  std::mutex lock_;
  std::condition_variable changed_;
  bool held_ = false;
  int writers_ = 0;
  std::string bytes_;
};

// A stream on a thread of its own, as a connection's thread serves it,
// writing into the held sink.
std::unique_ptr<test::Thread> OpenHeldStream(TCwLiveReload& reload, HeldSink& sink) {
  return std::make_unique<test::Thread>(
      [&reload, &sink] {
        TCwHTTPRequestInfo request;
        request.SetRequestMethod("GET");
        request.SetRequestPath(std::string(TCwLiveReload::StreamPath));
        TCwHTTPResponseInfo response(sink);
        reload.Answer(request, response);
      },
      "the stream to end after Stop");
}

// Changes that come while a stream is still writing an earlier one are not
// lost silently: a stream that fell too far behind says everything changed.
TEST(LiveReloadStreamTest, AStreamFarBehindIsToldEverythingChanged) {
  TCwLiveReload reload;
  HeldSink sink;
  const std::unique_ptr<test::Thread> stream = OpenHeldStream(reload, sink);
  ASSERT_TRUE(sink.AwaitText("retry: 1000\n\n"));
  sink.Hold(true);
  reload.Publish({{"first.html"}, false});
  ASSERT_TRUE(sink.AwaitHeldWriter());
  for (int i = 0; i < 40; ++i) reload.Publish({{"page" + std::to_string(i) + ".html"}, false});
  sink.Hold(false);
  EXPECT_TRUE(sink.AwaitText(R"(data: {"paths":[],"more":true})"));
  reload.Stop();
  stream->Join();
  EXPECT_THAT(sink.Bytes(), HasSubstr("first.html"));
  EXPECT_THAT(sink.Bytes(), Not(HasSubstr("page39.html")));
  EXPECT_EQ(reload.StreamCount(), 0U);
}

// A few changes while a stream writes are all sent, in order.
TEST(LiveReloadStreamTest, AStreamSlightlyBehindSendsEachChange) {
  TCwLiveReload reload;
  HeldSink sink;
  const std::unique_ptr<test::Thread> stream = OpenHeldStream(reload, sink);
  ASSERT_TRUE(sink.AwaitText("retry: 1000\n\n"));
  sink.Hold(true);
  reload.Publish({{"a.html"}, false});
  ASSERT_TRUE(sink.AwaitHeldWriter());
  reload.Publish({{"b.html"}, false});
  reload.Publish({{"c.html"}, false});
  sink.Hold(false);
  EXPECT_TRUE(sink.AwaitText("c.html"));
  reload.Stop();
  stream->Join();
  const std::string bytes = sink.Bytes();
  EXPECT_LT(bytes.find("a.html"), bytes.find("b.html"));
  EXPECT_LT(bytes.find("b.html"), bytes.find("c.html"));
  EXPECT_THAT(bytes, Not(HasSubstr("\"more\":true")));
}

}  // namespace
}  // namespace cw
