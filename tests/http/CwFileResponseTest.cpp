#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/LiveServer.h"
#include "common/RecordingByteSink.h"
#include "common/TempFolder.h"
#include "http/CwHTTPServer.h"
#include "support/CwException.h"

namespace cw {
namespace {

// The handler serves `fileName` with SendFileResponse after setting
// `mediaType` (unless it is the default), and records what came back.
class FileResponseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    live.server.OnCommandGet = [this](TCwPeerThread& thread, TCwHTTPRequestInfo&,
                                      TCwHTTPResponseInfo& response) {
      std::string file;
      {
        std::scoped_lock guard(lock);
        file = fileName;
        if (setMediaType) response.SetMediaType(mediaType);
      }
      std::string range;
      {
        std::scoped_lock guard(lock);
        range = rangeHeader;
      }
      try {
        const std::int64_t sent =
            range.empty() ? live.server.SendFileResponse(thread, response, file)
                          : live.server.SendFileRangeResponse(thread, response, file, range);
        std::scoped_lock guard(lock);
        returned = sent;
        if (raiseAfterSend) throw ECwException("checked after sending");
      } catch (const ECwException& error) {
        std::scoped_lock guard(lock);
        failure = error.ClassName();
        throw;
      }
    };
    live.Start();
  }

  void Serve(const std::string& file, bool set = false, const std::string& type = "") {
    std::scoped_lock guard(lock);
    fileName = file;
    setMediaType = set;
    mediaType = type;
    returned = -1;
    failure.clear();
    raiseAfterSend = false;
    rangeHeader.clear();
  }

  std::mutex lock;
  std::string fileName;
  bool setMediaType = false;
  std::string mediaType;
  std::int64_t returned = -1;
  std::string failure;
  bool raiseAfterSend = false;
  std::string rangeHeader;
  test::TempFolder folder;
  test::LiveServer live;
};

std::string HeaderFor(const std::string& type, std::int64_t length) {
  return "HTTP/1.1 200 OK\r\nServer: CorvaneWebServer/1.0\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

TEST_F(FileResponseTest, SmallFiles) {
  struct Case {
    const char* name;
    std::string file;
    std::string content;
    bool setMediaType;
    std::string mediaType;
    std::string expectedType;
  };
  const Case cases[] = {
      {"zero-length file, type from the table", "empty.css", "", true, "",
       live.server.ServerMimeTable().MediaTypeOf("empty.css")},
      {"default text/html is kept", "logo.png", "PNG", false, "", "text/html"},
      {"a type the handler chose is kept", "data.bin", "12345", true, "application/x-test",
       "application/x-test"},
  };
  for (const Case& c : cases) {
    Serve(folder.Write(c.file, c.content), c.setMediaType, c.mediaType);
    EXPECT_EQ(live.Exchange("GET / HTTP/1.1\r\n\r\n"),
              HeaderFor(c.expectedType, static_cast<std::int64_t>(c.content.size())) + c.content)
        << c.name;
    std::scoped_lock guard(lock);
    EXPECT_EQ(returned, static_cast<std::int64_t>(c.content.size())) << c.name;
  }
}

// A file that cannot be opened fails before anything is sent, so the cycle
// can still answer 500, as HTML whatever type the file would have had.
TEST_F(FileResponseTest, MissingFileGives500) {
  Serve(folder.Write("present", "") + ".missing", true, "image/png");
  const std::string answer = live.Exchange("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(answer.substr(0, 36), "HTTP/1.1 500 Internal Server Error\r\n");
  EXPECT_NE(answer.find("\r\nContent-Type: text/html\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("present.missing"), std::string::npos);
  std::scoped_lock guard(lock);
  EXPECT_EQ(returned, -1);
}

// A failure after the file went out must not append a 500 to its body: the
// client gets the file's response and nothing after it.
TEST_F(FileResponseTest, FailureAfterTheFileWentOutWritesNothingMore) {
  const std::string content(100000, 'f');
  Serve(folder.Write("sent.bin", content), true, "application/octet-stream");
  {
    std::scoped_lock guard(lock);
    raiseAfterSend = true;
  }
  EXPECT_EQ(live.Exchange("GET / HTTP/1.1\r\n\r\n"),
            HeaderFor("application/octet-stream", 100000) + content);
}

// Sizes past 32 bits must neither wrap in Content-Length nor cut the body
// short. The content is not compared: the file is a hole.
TEST_F(FileResponseTest, FileOfThreeGiB) {
  const std::int64_t size = 3LL << 30;
  Serve(folder.SparseFile("big.bin", static_cast<std::uintmax_t>(size)), true,
        "application/octet-stream");
  const int before = live.Disconnects();
  std::string header;
  std::int64_t bodyBytes = 0;
  {
    test::LoopbackClient client(live.Port());
    client.Send("GET /big.bin HTTP/1.1\r\n\r\n");
    header = client.ReadHeader();
    bodyBytes = client.CountUntilClosed();
  }
  ASSERT_TRUE(live.WaitForDisconnects(before + 1));
  EXPECT_EQ(header, HeaderFor("application/octet-stream", size));
  EXPECT_EQ(bodyBytes, size);
  std::scoped_lock guard(lock);
  EXPECT_EQ(returned, size);
}

// A range near the end of a file past 32 bits: the offset must neither wrap
// nor be cut to 32 bits on its way to the system, and exactly the range's
// bytes go out.
TEST_F(FileResponseTest, RangeNearTheEndOfThreeGiB) {
  const std::int64_t size = 3LL << 30;
  const std::string file = folder.SparseFile("big.bin", static_cast<std::uintmax_t>(size));
  {
    std::fstream tail(file, std::ios::in | std::ios::out | std::ios::binary);
    tail.seekp(size - 10);
    tail << "0123456789";
  }
  Serve(file, true, "application/octet-stream");
  {
    std::scoped_lock guard(lock);
    rangeHeader = "bytes=-7";
  }
  EXPECT_EQ(live.Exchange("GET /big.bin HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 206 Partial Content\r\nAccept-Ranges: bytes\r\nContent-Range: bytes " +
                std::to_string(size - 7) + "-" + std::to_string(size - 1) + "/" +
                std::to_string(size) +
                "\r\nServer: CorvaneWebServer/1.0\r\nContent-Type: application/octet-stream\r\n"
                "Content-Length: 7\r\n\r\n3456789");
  std::scoped_lock guard(lock);
  EXPECT_EQ(returned, 7);
}

// A client that goes away mid-file: the write fails, the failure reaches
// the handler and the cycle, the connection ends, and the server goes on.
TEST_F(FileResponseTest, ClientDisconnectsMidFile) {
  Serve(folder.SparseFile("large.bin", 256u << 20), true, "application/octet-stream");
  const int before = live.Disconnects();
  {
    test::LoopbackClient client(live.Port());
    client.Send("GET /large.bin HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.ReadHeader(), HeaderFor("application/octet-stream", 256 << 20));
    client.Reset();
  }
  ASSERT_TRUE(live.WaitForDisconnects(before + 1));
  {
    std::scoped_lock guard(lock);
    EXPECT_FALSE(failure.empty());
    EXPECT_EQ(returned, -1);
  }
  Serve(folder.Write("after.txt", "still serving"), true, "text/plain");
  EXPECT_EQ(live.Exchange("GET / HTTP/1.1\r\n\r\n"), HeaderFor("text/plain", 13) + "still serving");
}

// A client that asks for a large file and then never reads: the server's
// send blocks once the socket buffers are full. The stop must still end
// that peer (not give up on it after TerminateWaitTime and leave it
// blocked), and the client sees its connection end.
TEST_F(FileResponseTest, StopEndsAWriterBlockedOnAClientThatDoesNotRead) {
  Serve(folder.SparseFile("unread.bin", 1u << 30), true, "application/octet-stream");
  test::LoopbackClient client(live.Port());
  client.Send("GET /unread.bin HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.ReadHeader(), HeaderFor("application/octet-stream", 1 << 30));
  live.server.SetActive(false);
  EXPECT_EQ(live.server.PeerThreadCount(), 0u);
  EXPECT_EQ(live.Disconnects(), 1);
  EXPECT_LT(client.CountUntilClosed(), 1 << 30);
}

// A file larger than the socket buffers leaves in many partial sends; every
// byte must arrive once and in order, whichever way the file is sent.
TEST_F(FileResponseTest, LargeFileArrivesIntact) {
  std::string content(std::size_t{6} << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>(i * 131 + (i >> 12));
  Serve(folder.Write("pattern.bin", content), true, "application/octet-stream");
  const auto size = static_cast<std::int64_t>(content.size());
  EXPECT_TRUE(live.Exchange("GET / HTTP/1.1\r\n\r\n") ==
              HeaderFor("application/octet-stream", size) + content);
  std::scoped_lock guard(lock);
  EXPECT_EQ(returned, size);
}

// Counts what passes through the connection's intercept, as TLS would see it.
class CountingIntercept : public TCwConnectionIntercept {
 public:
  void DataSent(const void*, std::int32_t count) override { sent += count; }
  std::atomic<std::int64_t> sent{0};
};

class CountingServerIntercept : public TCwServerIntercept {
 public:
  void Initialise() override {}
  std::shared_ptr<TCwConnectionIntercept> AcceptConnection(TCwSocketHandle&) override {
    return connection;
  }
  std::shared_ptr<CountingIntercept> connection = std::make_shared<CountingIntercept>();
};

// With an intercept the file must go through it (TLS encrypts it there), not
// straight from the file to the socket.
TEST_F(FileResponseTest, FileGoesThroughTheIntercept) {
  live.server.SetActive(false);
  auto intercept = std::make_shared<CountingServerIntercept>();
  live.server.SetIntercept(intercept);
  live.server.SetActive(true);
  const std::string content(std::size_t{1} << 20, 'i');
  Serve(folder.Write("through.bin", content), true, "application/octet-stream");
  EXPECT_TRUE(live.Exchange("GET / HTTP/1.1\r\n\r\n") ==
              HeaderFor("application/octet-stream", 1 << 20) + content);
  EXPECT_GE(intercept->connection->sent.load(), std::int64_t{1} << 20);
}

// The file responses written into a recording sink: no connection and no
// running thread, so every range and every failure point can be tried.
class FileResponseOnSinkTest : public ::testing::Test {
 protected:
  // The bytes a response for that Range header (none when empty) wrote,
  // with what SendFileRangeResponse returned and the status it left.
  struct Outcome {
    std::string bytes;
    std::int64_t returned;
    std::int32_t status;
  };
  Outcome Serve(const std::string& file, const std::string& range, std::size_t atMost = 0) {
    test::RecordingByteSink sink;
    if (atMost > 0) sink.AcceptAtMost(atMost);
    TCwHTTPResponseInfo response(sink);
    response.SetMediaType("text/plain");
    const std::int64_t returned = range.empty()
                                      ? server.SendFileResponse(thread, response, file)
                                      : server.SendFileRangeResponse(thread, response, file, range);
    return {sink.Bytes(), returned, response.StatusCode()};
  }

  TCwHTTPServer server;
  TCwPeerThread thread;
  test::TempFolder folder;
};

std::string PartialHeader(std::int64_t first, std::int64_t last, std::int64_t size) {
  return "HTTP/1.1 206 Partial Content\r\nAccept-Ranges: bytes\r\nContent-Range: bytes " +
         std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size) +
         "\r\nServer: CorvaneWebServer/1.0\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(last - first + 1) + "\r\n\r\n";
}

// Every range of a small file, in each form a client may ask for it, gives
// exactly those bytes under a matching head: an offset that is off by one,
// or a region sent as if one call sent it all, shows here.
TEST_F(FileResponseOnSinkTest, EveryRangeOfASmallFile) {
  const std::string content = "0123456789";
  const auto size = static_cast<std::int64_t>(content.size());
  const std::string file = folder.Write("digits.txt", content);
  for (const std::size_t atMost : {std::size_t{0}, std::size_t{3}}) {
    for (std::int64_t first = 0; first < size; ++first) {
      // An end past the file is clipped to its last byte; an open end means it.
      std::vector<std::pair<std::string, std::int64_t>> asked;
      for (std::int64_t last = first; last <= size + 1; ++last)
        asked.emplace_back("bytes=" + std::to_string(first) + "-" + std::to_string(last),
                           std::min(last, size - 1));
      asked.emplace_back("bytes=" + std::to_string(first) + "-", size - 1);
      for (const auto& [range, last] : asked) {
        const Outcome outcome = Serve(file, range, atMost);
        const auto count = static_cast<std::size_t>(last - first + 1);
        EXPECT_EQ(outcome.bytes, PartialHeader(first, last, size) +
                                     content.substr(static_cast<std::size_t>(first), count))
            << range << ", at most " << atMost;
        EXPECT_EQ(outcome.returned, static_cast<std::int64_t>(count)) << range;
      }
    }
    for (std::int64_t suffix = 1; suffix <= size + 2; ++suffix) {
      const std::string range = "bytes=-" + std::to_string(suffix);
      const std::int64_t first = std::max<std::int64_t>(size - suffix, 0);
      const Outcome outcome = Serve(file, range, atMost);
      EXPECT_EQ(outcome.bytes, PartialHeader(first, size - 1, size) +
                                   content.substr(static_cast<std::size_t>(first)))
          << range << ", at most " << atMost;
    }
  }
}

// A whole file, asked without a range or with one that is not served.
TEST_F(FileResponseOnSinkTest, WholeFile) {
  const std::string file = folder.Write("whole.txt", "all of it");
  const std::string expected = HeaderFor("text/plain", 9) + "all of it";
  for (const char* range : {"", "bytes=1-2,4-5", "lines=1-2", "bytes=x-"}) {
    for (const std::size_t atMost : {std::size_t{0}, std::size_t{2}}) {
      const Outcome outcome = Serve(file, range, atMost);
      EXPECT_EQ(outcome.bytes, expected) << range << ", at most " << atMost;
      EXPECT_EQ(outcome.returned, 9) << range;
      EXPECT_EQ(outcome.status, 200) << range;
    }
  }
}

// A range past the end writes nothing and leaves the 416 for the caller.
TEST_F(FileResponseOnSinkTest, UnsatisfiableRangeWritesNothing) {
  for (const std::string& content : {std::string("0123456789"), std::string()}) {
    const std::string file = folder.Write("short.txt", content);
    const Outcome outcome = Serve(file, "bytes=" + std::to_string(content.size()) + "-");
    EXPECT_EQ(outcome.bytes, "") << content.size();
    EXPECT_EQ(outcome.returned, -1) << content.size();
    EXPECT_EQ(outcome.status, 416) << content.size();
  }
}

// The sink failing on each call in turn: the failure reaches the caller,
// what went out is a true prefix of the response, and nothing follows it.
TEST_F(FileResponseOnSinkTest, FailureOnEveryCall) {
  const std::string content(40, 'r');
  const std::string file = folder.Write("fails.bin", content);
  const std::string expected = PartialHeader(5, 34, 40) + content.substr(5, 30);
  bool completed = false;
  for (int n = 0; !completed; ++n) {
    ASSERT_LT(n, 1000);
    test::RecordingByteSink sink;
    sink.AcceptAtMost(8).FailOnCall(n);
    TCwHTTPResponseInfo response(sink);
    response.SetMediaType("text/plain");
    try {
      EXPECT_EQ(server.SendFileRangeResponse(thread, response, file, "bytes=5-34"), 30);
      completed = true;
    } catch (const ECwSocketError&) {
      EXPECT_EQ(sink.Calls(), n + 1) << n;
    }
    EXPECT_EQ(sink.Bytes(), expected.substr(0, sink.Bytes().size())) << n;
    if (completed) {
      EXPECT_EQ(sink.Bytes(), expected);
    }
  }
}

}  // namespace
}  // namespace cw
