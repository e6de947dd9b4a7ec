#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/LiveServer.h"
#include "common/RecordingByteSink.h"
#include "common/ScriptedByteSource.h"
#include "common/TempFolder.h"
#include "http/CwHTTPServer.h"
#include "http/CwLiveReload.h"
#include "http/CwRequestCapture.h"

namespace cw {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

constexpr std::string_view PageText = "<p>hello</p>";

// Refuses /private as a gate does: the stage answers, nothing after it runs.
class Refusal final : public TCwRequestHandler {
 public:
  bool HandleRequest(TCwPeerThread&, TCwHTTPRequestInfo& request,
                     TCwHTTPResponseInfo& response) override {
    if (request.RequestPath() != "/private") return false;
    response.SetStatus(403);
    response.SetBodyText(response.DefaultPage());
    return true;
  }
};

// The capture first among the stages and last among the filters, as the
// console wires it, over a server with sessions, file answers, a form echo,
// a handler that fails, a refusal and live reload's stream.
class CaptureTest : public ::testing::Test {
 protected:
  CaptureTest() {
    std::ofstream(folder.Path("page.html"), std::ios::binary) << PageText;
    server.SetKeepAlive(false);
    server.SetSessionState(true);
    server.SetAutoStartSession(true);
    server.SetSessionTimeOut(60000);
    server.SetRequestHandlers({&capture, &refusal, reload.get()});
    server.SetResponseFilters({&capture});
    server.OnCommandGet = [this](TCwPeerThread& thread, TCwHTTPRequestInfo& request,
                                 TCwHTTPResponseInfo& response) {
      if (request.RequestPath() == "/boom") throw std::runtime_error("boom");
      if (request.RequestMethod() == "POST") {
        response.SetBodyText("got " + std::to_string(request.ParamList().Count()));
        return;
      }
      server.SendFileConditional(thread, request, response, folder.Path("page.html"));
    };
    // The stream ends at its first heartbeat, which the sink refuses as a
    // client that left.
    reload->SetHeartbeat(std::chrono::milliseconds(1));
    live.Start();
  }
  ~CaptureTest() override { server.SetActive(false); }

  // The one record a request made.
  TCwRequestRecordList::RecordPtr Exchange(const std::string& request, int failOnCall = -1) {
    TCwPeerThread thread;
    test::ScriptedByteSource source(request);
    source.FromPeer("127.0.0.1", 40123);
    test::RecordingByteSink sink;
    if (failOnCall >= 0) sink.FailOnCall(failOnCall);
    try {
      server.ServeRequests(thread, source, sink);
    } catch (const ECwException&) {
      // A client gone mid-answer; the record must still come.
    }
    const auto records = capture.RecordsAfter(lastId_);
    if (records.size() != 1) return nullptr;
    lastId_ = records.back()->Id;
    return records.back();
  }

  test::TempFolder folder;
  test::LiveServer live;
  TCwHTTPServer& server = live.server;
  TCwRequestCapture capture;
  Refusal refusal;
  std::shared_ptr<TCwLiveReload> reload = std::make_shared<TCwLiveReload>();

 private:
  std::uint64_t lastId_ = 0;
};

std::string Request(const std::string& head, const std::string& body = "") {
  return head + "Host: localhost\r\n" +
         (body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") + "\r\n" +
         body;
}

// Catches a kind of answer that goes unrecorded or is recorded with the
// wrong status or size: headers only (HEAD, 304), part of a file, a body
// made by a stage, a failure turned into 500, and a stream that ends when
// its client leaves.
TEST_F(CaptureTest, RecordsEveryKindOfAnswer) {
  struct Case {
    std::string name;
    std::string request;
    std::int32_t status;
    std::int64_t bodySent;
    std::optional<std::int64_t> length;
    bool servesFile;
    int failOnCall = -1;
  };
  const auto pageSize = static_cast<std::int64_t>(PageText.size());
  const std::string preamble = "retry: 1000\n\n";
  const Case cases[] = {
      {"GET", Request("GET /page.html?v=2 HTTP/1.1\r\n"), 200, pageSize, pageSize, true},
      {"HEAD", Request("HEAD /page.html HTTP/1.1\r\n"), 200, 0, pageSize, true},
      {"POST form",
       Request("POST /form HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n",
               "a=1&b=2"),
       200, 5, 5, false},
      {"304", Request("GET /page.html HTTP/1.1\r\nIf-None-Match: *\r\n"), 304, 0, std::nullopt,
       false},
      {"206", Request("GET /page.html HTTP/1.1\r\nRange: bytes=0-2\r\n"), 206, 3, 3, true},
      {"refusal", Request("GET /private HTTP/1.1\r\n"), 403, -1, -1, false},
      {"500", Request("GET /boom HTTP/1.1\r\n"), 500, 4, 4, false},
      {"live-reload stream", Request("GET /.corvane/live HTTP/1.1\r\n"), 200,
       static_cast<std::int64_t>(preamble.size()), std::nullopt, false, 2},
  };
  for (const Case& c : cases) {
    const auto before = std::chrono::system_clock::now();
    const auto record = Exchange(c.request, c.failOnCall);
    const auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(record) << c.name;
    EXPECT_EQ(record->Status, c.status) << c.name;
    EXPECT_TRUE(record->HeadSent) << c.name;
    // -1: the default page, whatever its length.
    if (c.bodySent >= 0) {
      EXPECT_EQ(record->BodyBytesSent, c.bodySent) << c.name;
      EXPECT_EQ(record->BodyLength, c.length) << c.name;
    } else {
      EXPECT_GT(record->BodyBytesSent, 0) << c.name;
      EXPECT_EQ(record->BodyLength, record->BodyBytesSent) << c.name;
    }
    EXPECT_EQ(record->Method, c.request.substr(0, c.request.find(' '))) << c.name;
    EXPECT_EQ(record->Protocol, "HTTP/1.1") << c.name;
    EXPECT_EQ(record->ClientAddress, "127.0.0.1") << c.name;
    EXPECT_EQ(record->ClientPort, 40123) << c.name;
    if (c.servesFile)
      EXPECT_THAT(record->ServedFile, EndsWith("page.html")) << c.name;
    else
      EXPECT_EQ(record->ServedFile, "") << c.name;
    EXPECT_GE(record->Started, before - std::chrono::seconds(1)) << c.name;
    EXPECT_LE(record->Started, after) << c.name;
    const double elapsedMs = std::chrono::duration<double, std::milli>(after - before).count();
    for (const double ms : {record->ReceiveMs, record->WaitMs, record->SendMs}) {
      EXPECT_GE(ms, 0) << c.name;
      EXPECT_LE(ms, elapsedMs) << c.name;
    }
    // Every answer starts a session here; the record names the one its
    // cookie carries.
    ASSERT_FALSE(record->SessionId.empty()) << c.name;
    EXPECT_EQ(record->ResponseHeaders.front().Name, "Set-Cookie") << c.name;
    EXPECT_THAT(record->ResponseHeaders.front().Value, HasSubstr(record->SessionId)) << c.name;
  }
}

// Catches the request's own parts lost or mixed with each other: the query
// stays in the target and out of the body, headers keep their spelling and
// credentials as sent, and a form's fields are decoded.
TEST_F(CaptureTest, KeepsTheRequestAsSent) {
  const auto record = Exchange(
      Request("POST /form?next=%2Fhome HTTP/1.1\r\nAuthorization: Basic dXNlcjpzZWNyZXQ=\r\n"
              "Cookie: theme=dark; CWHTTPSESSIONID=abc\r\nContent-Type: "
              "application/x-www-form-urlencoded\r\n",
              "name=J%C3%BCrg&note=a+b&flag"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Target, "/form?next=%2Fhome");
  EXPECT_EQ(record->Path(), "/form");
  EXPECT_EQ(record->Query(), "next=%2Fhome");
  EXPECT_EQ(record->RequestHeader("authorization"), "Basic dXNlcjpzZWNyZXQ=");
  std::vector<std::string> names;
  for (const TCwHeaderField& field : record->RequestHeaders) names.push_back(field.Name);
  EXPECT_THAT(names,
              ElementsAre("Authorization", "Cookie", "Content-Type", "Host", "Content-Length"));
  EXPECT_EQ(record->RequestBody, "name=J%C3%BCrg&note=a+b&flag");
  EXPECT_EQ(record->RequestBodySize, 28);
  EXPECT_TRUE(record->RequestBodyIsText);
  std::vector<std::string> fields;
  for (const TCwHeaderField& field : record->FormFields)
    fields.push_back(field.Name + "=" + field.Value);
  EXPECT_THAT(fields, ElementsAre("name=J\xc3\xbcrg", "note=a b", "flag="));
}

// Catches a body kept beyond its bound, or binary bytes kept as text (the
// view and a shell command would show garbage or worse).
TEST_F(CaptureTest, KeepsOnlyTheStartOfTextBodies) {
  struct Case {
    std::string name;
    std::string type;
    std::string body;
    std::size_t kept;
  };
  const std::size_t bound = TCwRequestRecord::MaxBodyPrefix;
  const Case cases[] = {
      {"long text", "text/plain", std::string(bound + 100, 'x'), bound},
      {"json", "application/json; charset=utf-8", "{\"a\":1}", 7},
      {"image", "image/png", "\x89PNG", 0},
      {"untyped binary", "", std::string("a\0b", 3), 0},
      {"untyped text", "", "hello\r\nthere", 12},
  };
  for (const Case& c : cases) {
    const std::string type = c.type.empty() ? "" : "Content-Type: " + c.type + "\r\n";
    const auto record = Exchange(Request("POST /upload HTTP/1.1\r\n" + type, c.body));
    ASSERT_TRUE(record) << c.name;
    EXPECT_EQ(record->RequestBodySize, static_cast<std::int64_t>(c.body.size())) << c.name;
    EXPECT_EQ(record->RequestBody, c.body.substr(0, c.kept)) << c.name;
    EXPECT_EQ(record->RequestBodyIsText, c.kept > 0) << c.name;
    EXPECT_TRUE(record->FormFields.empty()) << c.name;
  }
}

// Catches a secret left in a masked value, or a masked value that no longer
// says what it was (the scheme, the cookie names, the attributes).
TEST(RequestRecordTest, MasksCredentials) {
  struct Case {
    const char* name;
    const char* value;
    const char* masked;
  };
  const Case cases[] = {
      {"Authorization", "Basic dXNlcjpzZWNyZXQ=", "Basic ****"},
      {"proxy-authorization", "Bearer abc.def", "Bearer ****"},
      {"Authorization", "opaque", "****"},
      {"Cookie", "theme=dark; CWHTTPSESSIONID=abc", "theme=****; CWHTTPSESSIONID=****"},
      {"cookie", "lone", "****"},
      {"Set-Cookie", "CWHTTPSESSIONID=abc; Path=/; HttpOnly",
       "CWHTTPSESSIONID=****; Path=/; HttpOnly"},
      {"Accept", "text/html", "text/html"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaskedHeaderValue(c.name, c.value), c.masked) << c.name << ": " << c.value;
    EXPECT_EQ(IsCredentialHeader(c.name), std::string_view(c.name) != "Accept") << c.name;
  }
}

// Catches a list that grows past either bound, drops the newest instead of
// the oldest, or loses count of the bytes it holds.
TEST(RequestRecordTest, ListKeepsTheNewestWithinBothBounds) {
  const auto recordOf = [](std::uint64_t id, std::size_t bodyBytes) {
    auto record = std::make_shared<TCwRequestRecord>();
    record->Id = id;
    record->RequestBody.assign(bodyBytes, 'x');
    return record;
  };
  const std::size_t small = recordOf(0, 0)->DetailBytes();
  TCwRequestRecordList list(3, 10 * small);
  std::size_t dropped = 0;
  for (std::uint64_t id = 1; id <= 5; ++id) dropped += list.Add(recordOf(id, 0));
  EXPECT_EQ(dropped, 2u);
  ASSERT_EQ(list.Records().size(), 3u);
  EXPECT_EQ(list.Records().front()->Id, 3u);
  EXPECT_EQ(list.DetailBytes(), 3 * small);
  // One large record pushes out all older ones, and stays itself.
  EXPECT_EQ(list.Add(recordOf(6, 9 * small)), 3u);
  ASSERT_EQ(list.Records().size(), 1u);
  EXPECT_EQ(list.Records().front()->Id, 6u);
  EXPECT_EQ(list.DetailBytes(), list.Records().front()->DetailBytes());
}

// Catches a wake-up for every record (a flood of queued calls under load)
// or none after the view has read.
TEST_F(CaptureTest, WakesOnceUntilRead) {
  int wakeUps = 0;
  capture.SetWakeUp([&] { ++wakeUps; });
  const std::string request = Request("GET /page.html HTTP/1.1\r\n");
  for (int i = 0; i < 3; ++i) {
    TCwPeerThread thread;
    test::ScriptedByteSource source(request);
    test::RecordingByteSink sink;
    server.ServeRequests(thread, source, sink);
  }
  EXPECT_EQ(wakeUps, 1);
  EXPECT_EQ(capture.RecordsAfter(0).size(), 3u);
  Exchange(request);
  EXPECT_EQ(wakeUps, 2);
}

}  // namespace
}  // namespace cw
