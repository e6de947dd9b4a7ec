#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "common/LiveServer.h"
#include "common/RecordingByteSink.h"
#include "common/ScriptedByteSource.h"
#include "http/CwHTTPServer.h"
#include "http/CwRequestHandler.h"
#include "http/CwResponseFilter.h"

namespace cw {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A stage that records the paths it saw, adds a header to every answer and
// takes the paths it is given, answering with its name.
class Stage final : public TCwRequestHandler {
 public:
  Stage(std::string name, std::vector<std::string> takes, std::vector<std::string>& seen)
      : name_(std::move(name)), takes_(std::move(takes)), seen_(seen) {}

  bool HandleRequest(TCwPeerThread&, TCwHTTPRequestInfo& RequestInfo,
                     TCwHTTPResponseInfo& ResponseInfo) override {
    seen_.push_back(name_ + " " + RequestInfo.RequestMethod() + " " + RequestInfo.RequestPath());
    ResponseInfo.HeaderLines().PutHeader("X-Seen-" + name_, "yes");
    for (const std::string& path : takes_) {
      if (path == RequestInfo.RequestPath()) {
        ResponseInfo.SetBodyText(name_);
        return true;
      }
    }
    return false;
  }
  bool AnswersCommand(std::string_view command, std::string_view) const override {
    return answersOptions && command == "OPTIONS";
  }
  void ServerStarting() override { ++starts; }
  void ServerStopping() override { ++stops; }

  bool answersOptions = false;
  int starts = 0;
  int stops = 0;

 private:
  std::string name_;
  std::vector<std::string> takes_;
  std::vector<std::string>& seen_;
};

class StagesTest : public ::testing::Test {
 protected:
  StagesTest() {
    server.SetKeepAlive(true);
    server.SetRequestHandlers({&looker, &taker});
    server.OnCommandGet = [this](TCwPeerThread&, TCwHTTPRequestInfo& request,
                                 TCwHTTPResponseInfo& response) {
      seen.push_back("OnCommandGet " + request.RequestPath());
      response.SetBodyText("last");
    };
    server.OnCommandOther = [this](TCwPeerThread&, const std::string& command,
                                   const std::string& target, const std::string&) {
      seen.push_back("OnCommandOther " + command + " " + target);
    };
  }

  std::string Serve(const std::string& requests) {
    TCwPeerThread thread;
    test::ScriptedByteSource source(requests);
    test::RecordingByteSink sink;
    server.ServeRequests(thread, source, sink);
    return sink.Bytes();
  }

  std::vector<std::string> seen;
  Stage looker{"looker", {}, seen};
  Stage taker{"taker", {"/taken"}, seen};
  TCwHTTPServer server;
};

// A stage that took a request must be the last to see it, and what every
// stage before it added goes out with the answer.
TEST_F(StagesTest, TheFirstStageThatTakesARequestAnswersIt) {
  const std::string out = Serve(
      "GET /taken HTTP/1.1\r\n\r\n"
      "GET /other HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(seen, ElementsAre("looker GET /taken", "taker GET /taken", "looker GET /other",
                                "taker GET /other", "OnCommandGet /other"));
  const std::size_t second = out.find("HTTP/1.1", 1);
  ASSERT_NE(second, std::string::npos) << out;
  const std::string first = out.substr(0, second);
  EXPECT_THAT(first, HasSubstr("X-Seen-looker: yes\r\n"));
  EXPECT_THAT(first, HasSubstr("\r\n\r\ntaker"));
  EXPECT_THAT(out.substr(second), HasSubstr("\r\n\r\nlast"));
}

// A command no stage answers stays another command: nothing of it is read
// beyond its line and nothing is written. One a stage answers is read in
// full and answered like GET.
TEST_F(StagesTest, OnlyACommandAStageAnswersRunsTheCycle) {
  EXPECT_EQ(Serve("OPTIONS /taken HTTP/1.1\r\n\r\n"), "");
  EXPECT_THAT(seen, ElementsAre("OnCommandOther OPTIONS /taken"));
  seen.clear();
  taker.answersOptions = true;
  EXPECT_THAT(Serve("OPTIONS /taken HTTP/1.1\r\nConnection: close\r\n\r\n"),
              HasSubstr("\r\n\r\ntaker"));
  EXPECT_THAT(seen, ElementsAre("looker OPTIONS /taken", "taker OPTIONS /taken"));
}

// A stage that holds requests open (a stream) is told of the stop before
// the server waits for its connections, or the stop would wait on it.
TEST(StagesLiveTest, StagesHearTheStartAndTheStop) {
  std::vector<std::string> seen;
  Stage stage{"stage", {}, seen};
  test::LiveServer live;
  live.server.SetRequestHandlers({&stage});
  live.Start();
  EXPECT_EQ(stage.starts, 1);
  EXPECT_EQ(stage.stops, 0);
  live.server.SetActive(false);
  EXPECT_EQ(stage.stops, 1);
}

// Test transforms with an effect on the length of each kind.
class Bracket final : public TCwBodyTransform {
 public:
  TCwLengthChange LengthChange() const override { return TCwLengthChange::Known; }
  std::int64_t LengthAfter(std::int64_t length) const override { return length + 2; }
  void Write(std::string_view bytes, TCwByteSink& next) override {
    if (!opened_) next.WriteAll("[");
    opened_ = true;
    next.WriteAll(bytes);
  }
  void Finish(TCwByteSink& next) override { next.WriteAll(opened_ ? "]" : "[]"); }

 private:
  bool opened_ = false;
};

class Double final : public TCwBodyTransform {
 public:
  TCwLengthChange LengthChange() const override { return TCwLengthChange::Known; }
  std::int64_t LengthAfter(std::int64_t length) const override { return 2 * length; }
  void Write(std::string_view bytes, TCwByteSink& next) override {
    for (const char c : bytes) next.WriteAll(std::string(2, c));
  }
  void Finish(TCwByteSink&) override {}
};

class Upper final : public TCwBodyTransform {
 public:
  TCwLengthChange LengthChange() const override { return TCwLengthChange::Kept; }
  void Write(std::string_view bytes, TCwByteSink& next) override {
    std::string upper(bytes);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    next.WriteAll(upper);
  }
  void Finish(TCwByteSink&) override {}
};

// Holds everything back until the end, when it is too late for a length.
class HoldBack final : public TCwBodyTransform {
 public:
  TCwLengthChange LengthChange() const override { return TCwLengthChange::Unknown; }
  void Write(std::string_view bytes, TCwByteSink&) override { held_.append(bytes); }
  void Finish(TCwByteSink& next) override { next.WriteAll(held_ + "!"); }

 private:
  std::string held_;
};

class Filter final : public TCwResponseFilter {
 public:
  explicit Filter(std::function<std::unique_ptr<TCwBodyTransform>()> make)
      : make_(std::move(make)) {}
  std::unique_ptr<TCwBodyTransform> FilterResponse(const TCwHTTPRequestInfo&,
                                                   TCwHTTPResponseInfo& ResponseInfo) override {
    ResponseInfo.HeaderLines().PutHeader("X-Filtered", "yes");
    return make_();
  }

 private:
  std::function<std::unique_ptr<TCwBodyTransform>()> make_;
};

Filter bracket{[] { return std::make_unique<Bracket>(); }};
Filter doubling{[] { return std::make_unique<Double>(); }};
Filter upper{[] { return std::make_unique<Upper>(); }};
Filter holdBack{[] { return std::make_unique<HoldBack>(); }};
Filter headersOnly{[] { return nullptr; }};

// Each filter's transform runs in the chain's order, and the length the
// head carries is what the chain makes of the body; a length only the end
// can tell sends the body in chunks.
TEST(ResponseFiltersTest, TheChainTransformsTheBodyAndSaysItsLength) {
  struct Case {
    const char* name;
    std::vector<TCwResponseFilter*> filters;
    // On the wire, after the head.
    std::string body;
    std::string length;
  } cases[] = {
      {"none", {}, "abc", "3"},
      {"headers only", {&headersOnly}, "abc", "3"},
      {"kept", {&upper}, "ABC", "3"},
      {"known", {&bracket}, "[abc]", "5"},
      {"bracket, then double", {&bracket, &doubling}, "[[aabbcc]]", "10"},
      {"double, then bracket", {&doubling, &bracket}, "[aabbcc]", "8"},
      {"unknown", {&upper, &holdBack}, "4\r\nABC!\r\n0\r\n\r\n", ""},
      // One chunk a write.
      {"unknown, then known",
       {&holdBack, &bracket},
       "1\r\n[\r\n4\r\nabc!\r\n1\r\n]\r\n0\r\n\r\n",
       ""},
  };
  for (const Case& c : cases) {
    TCwHTTPServer server;
    server.SetResponseFilters(c.filters);
    // HEAD announces the body GET sends, as the file answers do.
    server.OnCommandGet = [](TCwPeerThread&, TCwHTTPRequestInfo& request,
                             TCwHTTPResponseInfo& response) {
      if (request.RequestMethod() == "HEAD")
        response.SetBodyLength(3);
      else
        response.SetBodyText("abc");
    };
    for (const char* method : {"GET", "HEAD"}) {
      TCwPeerThread thread;
      // A second request: an answer that ran over its length, or a HEAD
      // that sent a body, would be read as the start of the next answer.
      test::ScriptedByteSource source(std::string(method) +
                                      " / HTTP/1.1\r\n\r\nGET /next HTTP/1.1\r\n\r\n");
      test::RecordingByteSink sink;
      server.ServeRequests(thread, source, sink);
      const test::Exchanged answer{sink.Bytes()};
      const std::string at = std::string(c.name) + ", " + method;
      EXPECT_EQ(answer.Header("Content-Length"), c.length) << at;
      EXPECT_EQ(answer.Header("Transfer-Encoding"), c.length.empty() ? "chunked" : "") << at;
      EXPECT_EQ(answer.Header("X-Filtered"), c.filters.empty() ? "" : "yes") << at;
      EXPECT_EQ(answer.Header("Connection"), "") << at;
      const std::string afterHead = sink.Bytes().substr(sink.Bytes().find("\r\n\r\n") + 4);
      const std::string body = std::string(method) == "HEAD" ? "" : c.body;
      EXPECT_EQ(afterHead.substr(0, body.size()), body) << at;
      EXPECT_THAT(afterHead.substr(body.size()), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"))
          << at;
    }
  }
}

// An HTTP/1.0 client reads no chunks: a body whose length only its end
// tells goes without a length, and the close ends it.
TEST(ResponseFiltersTest, AnOlderClientReadsAnUnknownLengthUntilTheClose) {
  TCwHTTPServer server;
  server.SetResponseFilters({&holdBack});
  server.OnCommandGet = [](TCwPeerThread&, TCwHTTPRequestInfo&, TCwHTTPResponseInfo& response) {
    response.SetBodyText("abc");
  };
  TCwPeerThread thread;
  test::ScriptedByteSource source(
      "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /next HTTP/1.0\r\n\r\n");
  test::RecordingByteSink sink;
  server.ServeRequests(thread, source, sink);
  const test::Exchanged answer{sink.Bytes()};
  EXPECT_EQ(answer.Header("Content-Length"), "");
  EXPECT_EQ(answer.Header("Transfer-Encoding"), "");
  EXPECT_EQ(answer.Body(), "abc!");
}

}  // namespace
}  // namespace cw
