#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/ConnectedPair.h"
#include "common/RecordingByteSink.h"
#include "common/TempFolder.h"
#include "http/CwConnectionByteSink.h"
#include "http/CwHTTPResponseInfo.h"
#include "support/CwException.h"

namespace cw {
namespace {

using test::ConnectedPair;
using test::RecordingByteSink;

// A stream that only reports a size, to show lengths beyond 32 bits without
// holding the bytes.
class SizedStream : public TCwStream {
 public:
  explicit SizedStream(std::int64_t size) : size_(size) {}
  std::int64_t Read(void*, std::int64_t) override { return 0; }
  std::int64_t Write(const void*, std::int64_t) override { return 0; }
  std::int64_t Size() const override { return size_; }
  void SetSize(std::int64_t size) override { size_ = size; }
  std::int64_t Position() const override { return 0; }
  void SetPosition(std::int64_t) override {}

 private:
  std::int64_t size_;
};

// Records each send step, to show how many sends a header took.
class SendCounter : public TCwConnectionIntercept {
 public:
  void DataSent(const void*, std::int32_t) override { ++sends; }
  int sends = 0;
};

// The exact header bytes are the wire contract every client depends on.
TEST(CwHTTPResponseInfoTest, HeaderBytes) {
  struct Case {
    const char* name;
    std::function<void(TCwHTTPResponseInfo&)> prepare;
    std::string expected;
  };
  const std::string body60(60, 'x');
  const Case cases[] = {
      {"404 with a body of 60 bytes",
       [&](TCwHTTPResponseInfo& r) {
         r.SetStatus(404);
         r.SetBodyText(body60);
       },
       "HTTP/1.1 404 Not Found\r\nServer: CorvaneWebServer/1.0\r\nContent-Type: text/html\r\n"
       "Content-Length: 60\r\n\r\n"},
      {"realm turns 200 into a challenge",
       [](TCwHTTPResponseInfo& r) { r.SetChallengeRealm("CorvaneWebServer"); },
       "HTTP/1.1 401 Unauthorized\r\nServer: CorvaneWebServer/1.0\r\nContent-Type: text/html\r\n"
       "WWW-Authenticate: Basic realm=\"CorvaneWebServer\"\r\n\r\n"},
      {"realm overrides 404",
       [](TCwHTTPResponseInfo& r) {
         r.SetStatus(404);
         r.SetChallengeRealm("R");
         r.SetBodyText("abc");
       },
       "HTTP/1.1 401 Unauthorized\r\nServer: CorvaneWebServer/1.0\r\nContent-Type: text/html\r\n"
       "Content-Length: 3\r\nWWW-Authenticate: Basic realm=\"R\"\r\n\r\n"},
      {"empty media type and banner, no body",
       [](TCwHTTPResponseInfo& r) {
         r.SetMediaType("");
         r.SetServerBanner("");
       },
       "HTTP/1.1 200 OK\r\n\r\n"},
      {"no BodyLength writes no length",
       [](TCwHTTPResponseInfo& r) {
         r.SetBodyLength(std::nullopt);
         r.SetBodyText("abc");
       },
       "HTTP/1.1 200 OK\r\nServer: CorvaneWebServer/1.0\r\nContent-Type: text/html\r\n\r\n"},
      {"length set without a body (HEAD)", [](TCwHTTPResponseInfo& r) { r.SetBodyLength(1234); },
       "HTTP/1.1 200 OK\r\nServer: CorvaneWebServer/1.0\r\nContent-Type: text/html\r\n"
       "Content-Length: 1234\r\n\r\n"},
      {"stream beyond 32 bits gives its full length",
       [](TCwHTTPResponseInfo& r) {
         r.SetBodyStream(std::make_unique<SizedStream>(5'000'000'000));
       },
       "HTTP/1.1 200 OK\r\nServer: CorvaneWebServer/1.0\r\nContent-Type: text/html\r\n"
       "Content-Length: 5000000000\r\n\r\n"},
      {"cookies first, handler lines keep their places",
       [](TCwHTTPResponseInfo& r) {
         r.HeaderLines().Add("X-First: 1");
         r.HeaderLines().Add("Content-Type: text/plain");
         TCwCookie& c = r.ResponseCookies().AddCookie();
         c.SetName("A");
         c.SetValue("1");
         r.ResponseCookies().AddCookie().SetName("B");
         r.SetMediaType("image/png");
       },
       "HTTP/1.1 200 OK\r\nSet-Cookie: A=1; Version=\"1\"\r\nSet-Cookie: B=; Version=\"1\"\r\n"
       "X-First: 1\r\nContent-Type: image/png\r\nServer: CorvaneWebServer/1.0\r\n\r\n"},
      {"unlisted code",
       [](TCwHTTPResponseInfo& r) {
         r.SetStatus(402);
         r.SetServerBanner("");
       },
       "HTTP/1.1 402 Unknown Response Code\r\nContent-Type: text/html\r\n\r\n"},
  };
  // A sink that takes everything gets the block in one piece; one that takes
  // a few bytes at a time must still get every byte once, in order.
  for (const Case& c : cases) {
    for (const std::size_t atMost : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
      RecordingByteSink sink;
      if (atMost > 0) sink.AcceptAtMost(atMost);
      TCwHTTPResponseInfo response(sink);
      c.prepare(response);
      response.SendHeader();
      EXPECT_TRUE(response.HeaderSent()) << c.name;
      EXPECT_EQ(sink.Bytes(), c.expected) << c.name << ", at most " << atMost;
      if (atMost == 0) {
        EXPECT_EQ(sink.Pieces().size(), 1u) << c.name;
      }
    }
  }
}

// An answer that ends with its connection must not get the length of a
// body it happens to hold.
TEST(CwHTTPResponseInfoTest, NoBodyLengthStays) {
  RecordingByteSink sink;
  TCwHTTPResponseInfo response(sink);
  response.SetBodyLength(std::nullopt);
  response.SetBodyText("abc");
  response.SendHeader();
  EXPECT_EQ(response.BodyLength(), std::nullopt);
  EXPECT_EQ(sink.Bytes().find("Content-Length"), std::string::npos);
}

// A header that leaves in pieces can be misread by clients and proxies; a
// small answer whose head and body leave apart costs the client a second
// packet and wake-up. A large body follows its head; a head announcing a
// body that never comes (HEAD's) leaves with the flush.
TEST(CwHTTPResponseInfoTest, SmallAnswerLeavesInOneSend) {
  test::TempFolder folder;
  const std::string small(1000, 's');
  const std::string large(40000, 'L');
  folder.Write("small", small);
  folder.Write("large", large);
  struct Case {
    const char* name;
    std::function<void(TCwHTTPResponseInfo&)> send;
    std::string body;
    int sends;
  };
  const auto file = [&](const char* name) {
    return [&folder, name](TCwHTTPResponseInfo& r) {
      r.SetBodyStream(std::make_unique<TCwFileStream>(folder.Path(name)));
      r.SendHeader();
      r.SendBody();
    };
  };
  const Case cases[] = {
      {"text",
       [](TCwHTTPResponseInfo& r) {
         r.ResponseCookies().AddCookie().SetName("A");
         r.SetBodyText("body");
         r.SendHeader();
         r.SendBody();
       },
       "body", 1},
      {"small file", file("small"), small, 1},
      {"large file", file("large"), large, 0},
      {"length without a body",
       [](TCwHTTPResponseInfo& r) {
         r.SetBodyLength(12);
         r.SendHeader();
       },
       "", 1},
  };
  for (const Case& c : cases) {
    ConnectedPair pair;
    auto counter = std::make_shared<SendCounter>();
    pair.server.SetIntercept(counter);
    pair.server.SetInterceptEnabled(true);
    TCwConnectionByteSink connectionSink(pair.server);
    TCwHTTPResponseInfo response(connectionSink);
    c.send(response);
    connectionSink.Flush();
    if (c.sends > 0) {
      EXPECT_EQ(counter->sends, c.sends) << c.name;
    } else {
      EXPECT_GT(counter->sends, 1) << c.name;
    }
    EXPECT_FALSE(pair.server.WriteBufferingActive()) << c.name;
    const std::string output = pair.ServerOutput();
    const std::size_t headEnd = output.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << c.name;
    EXPECT_EQ(output.substr(headEnd + 4), c.body) << c.name;
  }
}

TEST(CwHTTPResponseInfoTest, SecondSendHeaderRaisesAndWritesNothing) {
  RecordingByteSink sink;
  TCwHTTPResponseInfo response(sink);
  response.SendHeader();
  response.SetStatus(500);
  try {
    response.SendHeader();
    ADD_FAILURE() << "no exception";
  } catch (const ECwHTTPHeaderAlreadyWritten& e) {
    EXPECT_EQ(e.Message(), "Header has already been written.");
  }
  EXPECT_EQ(sink.Bytes(),
            "HTTP/1.1 200 OK\r\nServer: CorvaneWebServer/1.0\r\nContent-Type: text/html\r\n\r\n");
  EXPECT_EQ(response.StatusCode(), 500);
}

TEST(CwHTTPResponseInfoTest, BodyCases) {
  struct Case {
    const char* name;
    std::function<void(TCwHTTPResponseInfo&)> prepare;
    std::string expected;
  };
  const Case cases[] = {
      {"text, unchanged", [](TCwHTTPResponseInfo& r) { r.SetBodyText("a\r\nb"); }, "a\r\nb"},
      {"stream from its start",
       [](TCwHTTPResponseInfo& r) {
         auto stream = std::make_unique<TCwMemoryStream>("streamed");
         stream->SetPosition(4);
         r.SetBodyStream(std::move(stream));
       },
       "streamed"},
      {"text wins over stream",
       [](TCwHTTPResponseInfo& r) {
         r.SetBodyText("text");
         r.SetBodyStream(std::make_unique<TCwMemoryStream>("stream"));
       },
       "text"},
      {"default page", [](TCwHTTPResponseInfo& r) { r.SetStatus(403); },
       "<HTML><BODY><B>403 Forbidden</B></BODY></HTML>\r\n"},
  };
  for (const Case& c : cases) {
    for (const std::size_t atMost : {std::size_t{1000}, std::size_t{3}}) {
      RecordingByteSink sink;
      sink.AcceptAtMost(atMost);
      TCwHTTPResponseInfo response(sink);
      c.prepare(response);
      response.SendBody();
      EXPECT_FALSE(response.HeaderSent()) << c.name;
      EXPECT_TRUE(response.BodyText().empty()) << c.name;
      EXPECT_EQ(sink.Bytes(), c.expected) << c.name << ", at most " << atMost;
    }
  }
}

// A body stream that is a file goes to the sink as a file region (so that a
// connection can send it without copying), from the file's start whatever
// its position.
TEST(CwHTTPResponseInfoTest, FileBodyGoesAsARegion) {
  test::TempFolder folder;
  auto file = std::make_unique<TCwFileStream>(folder.Write("body.txt", "file body"));
  file->SetPosition(5);
  RecordingByteSink sink;
  sink.AcceptAtMost(2);
  TCwHTTPResponseInfo response(sink);
  response.SetBodyStream(std::move(file));
  response.SendBody();
  EXPECT_EQ(sink.Bytes(), "file body");
  EXPECT_GT(sink.FileSends(), 0);
}

// A failure part-way through a response goes on to the caller at once: no
// later write is attempted and no byte is written twice.
TEST(CwHTTPResponseInfoTest, FailurePartWayThroughABody) {
  std::string body(100, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    std::function<void(TCwHTTPResponseInfo&)> prepare;
  };
  const Case cases[] = {
      {"text", [&](TCwHTTPResponseInfo& r) { r.SetBodyText(body); }},
      {"stream",
       [&](TCwHTTPResponseInfo& r) { r.SetBodyStream(std::make_unique<TCwMemoryStream>(body)); }},
  };
  for (const Case& c : cases) {
    bool completed = false;
    for (int n = 0; !completed; ++n) {
      ASSERT_LT(n, 1000) << c.name;
      RecordingByteSink sink;
      sink.AcceptAtMost(16).FailOnCall(n);
      TCwHTTPResponseInfo response(sink);
      c.prepare(response);
      try {
        response.SendHeader();
        response.SendBody();
        completed = true;
      } catch (const ECwSocketError& error) {
        EXPECT_EQ(error.ErrorNumber(), winsock::WsaEConnReset) << c.name << " " << n;
        EXPECT_EQ(sink.Calls(), n + 1) << c.name << " " << n;
      }
      const std::string whole =
          "HTTP/1.1 200 OK\r\nServer: CorvaneWebServer/1.0\r\n"
          "Content-Type: text/html\r\nContent-Length: 100\r\n\r\n" +
          body;
      EXPECT_EQ(sink.Bytes(), whole.substr(0, sink.Bytes().size())) << c.name << " " << n;
      if (completed) {
        EXPECT_EQ(sink.Bytes(), whole) << c.name;
      }
    }
  }
}

// A closed connection must surface from SendHeader and leave no write
// buffering behind to swallow later output.
TEST(CwHTTPResponseInfoTest, SendHeaderOnClosedConnectionRaises) {
  ConnectedPair pair;
  pair.server.DropConnection();
  TCwConnectionByteSink connectionSink(pair.server);
  TCwHTTPResponseInfo response(connectionSink);
  EXPECT_THROW(response.SendHeader(), ECwException);
  EXPECT_FALSE(pair.server.WriteBufferingActive());
}

// Every phrase of the table, and what an unlisted code gets: clients show
// these texts, and the status line and the default page carry them.
TEST(CwHTTPResponseInfoTest, EveryStatusOfTheTable) {
  struct Case {
    std::int32_t code;
    const char* phrase;
  };
  const Case cases[] = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {302, "Moved Temporarily"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method not allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity To Long"},
      {414, "Request-URI Too Long. 256 Chars max"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway timeout"},
      {505, "HTTP version not supported"},
      {100, "Unknown Response Code"},
      {300, "Unknown Response Code"},
      {402, "Unknown Response Code"},
      {-1, "Unknown Response Code"},
  };
  for (const Case& c : cases) {
    RecordingByteSink sink;
    TCwHTTPResponseInfo response(sink);
    response.SetStatus(c.code);
    EXPECT_EQ(response.StatusCode(), c.code);
    EXPECT_EQ(response.StatusText(), c.phrase) << c.code;
    response.SetServerBanner("");
    response.SetMediaType("");
    response.SendHeader();
    response.SendBody();
    const std::string status = std::to_string(c.code) + " " + c.phrase;
    EXPECT_EQ(sink.Bytes(),
              "HTTP/1.1 " + status + "\r\n\r\n<HTML><BODY><B>" + status + "</B></BODY></HTML>\r\n")
        << c.code;
  }
}

TEST(CwHTTPResponseInfoTest, FreshResponse) {
  RecordingByteSink sink;
  TCwHTTPResponseInfo response(sink);
  EXPECT_EQ(response.StatusCode(), 200);
  EXPECT_EQ(response.StatusText(), "OK");
  EXPECT_EQ(response.ServerBanner(), "CorvaneWebServer/1.0");
  EXPECT_EQ(response.MediaType(), "text/html");
  EXPECT_EQ(response.BodyLength(), TCwHTTPResponseInfo::LengthFromBody);
  EXPECT_FALSE(response.HeaderLines().FoldOnWrite());
  EXPECT_EQ(&response.OutputSink(), &sink);
  EXPECT_EQ(response.LinkedSession(), nullptr);
}

}  // namespace
}  // namespace cw
