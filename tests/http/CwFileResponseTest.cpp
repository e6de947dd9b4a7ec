#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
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
#include "http/CwFileValidators.h"
#include "http/CwHTTPServer.h"
#include "http/CwHttpDate.h"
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

// The validator lines of an answer for the file as it is now.
std::string ValidatorLinesOf(const std::string& file) {
  TCwFileStream stream(file);
  const TCwFileValidators validators = FileValidatorsOf(stream.Descriptor());
  return "Last-Modified: " + FormatHttpDate(validators.LastModified) +
         "\r\nETag: " + validators.ETag + "\r\nCache-Control: no-cache\r\n";
}

std::string HeaderFor(const std::string& file, const std::string& type, std::int64_t length) {
  return "HTTP/1.1 200 OK\r\n" + ValidatorLinesOf(file) + "Accept-Ranges: bytes\r\n" +
         "Server: CorvaneWebServer/1.0\r\nContent-Type: " + type +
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
    const std::string file = folder.Write(c.file, c.content);
    Serve(file, c.setMediaType, c.mediaType);
    EXPECT_EQ(
        live.Exchange("GET / HTTP/1.1\r\n\r\n"),
        HeaderFor(file, c.expectedType, static_cast<std::int64_t>(c.content.size())) + c.content)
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
  const std::string file = folder.Write("sent.bin", content);
  Serve(file, true, "application/octet-stream");
  {
    std::scoped_lock guard(lock);
    raiseAfterSend = true;
  }
  EXPECT_EQ(live.Exchange("GET / HTTP/1.1\r\n\r\n"),
            HeaderFor(file, "application/octet-stream", 100000) + content);
}

// Sizes past 32 bits must neither wrap in Content-Length nor cut the body
// short. The content is not compared: the file is a hole.
TEST_F(FileResponseTest, FileOfThreeGiB) {
  const std::int64_t size = 3LL << 30;
  const std::string file = folder.SparseFile("big.bin", static_cast<std::uintmax_t>(size));
  Serve(file, true, "application/octet-stream");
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
  EXPECT_EQ(header, HeaderFor(file, "application/octet-stream", size));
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
            "HTTP/1.1 206 Partial Content\r\n" + ValidatorLinesOf(file) +
                "Accept-Ranges: bytes\r\nContent-Range: bytes " + std::to_string(size - 7) + "-" +
                std::to_string(size - 1) + "/" + std::to_string(size) +
                "\r\nServer: CorvaneWebServer/1.0\r\nContent-Type: application/octet-stream\r\n"
                "Content-Length: 7\r\n\r\n3456789");
  std::scoped_lock guard(lock);
  EXPECT_EQ(returned, 7);
}

// A client that goes away mid-file: the write fails, the failure reaches
// the handler and the cycle, the connection ends, and the server goes on.
TEST_F(FileResponseTest, ClientDisconnectsMidFile) {
  const std::string file = folder.SparseFile("large.bin", 256u << 20);
  Serve(file, true, "application/octet-stream");
  const int before = live.Disconnects();
  {
    test::LoopbackClient client(live.Port());
    client.Send("GET /large.bin HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.ReadHeader(), HeaderFor(file, "application/octet-stream", 256 << 20));
    client.Reset();
  }
  ASSERT_TRUE(live.WaitForDisconnects(before + 1));
  {
    std::scoped_lock guard(lock);
    EXPECT_FALSE(failure.empty());
    EXPECT_EQ(returned, -1);
  }
  const std::string after = folder.Write("after.txt", "still serving");
  Serve(after, true, "text/plain");
  EXPECT_EQ(live.Exchange("GET / HTTP/1.1\r\n\r\n"),
            HeaderFor(after, "text/plain", 13) + "still serving");
}

// A client that asks for a large file and then never reads: the server's
// send blocks once the socket buffers are full. The stop must still end
// that peer (not give up on it after TerminateWaitTime and leave it
// blocked), and the client sees its connection end.
TEST_F(FileResponseTest, StopEndsAWriterBlockedOnAClientThatDoesNotRead) {
  const std::string file = folder.SparseFile("unread.bin", 1u << 30);
  Serve(file, true, "application/octet-stream");
  test::LoopbackClient client(live.Port());
  client.Send("GET /unread.bin HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.ReadHeader(), HeaderFor(file, "application/octet-stream", 1 << 30));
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
  const std::string file = folder.Write("pattern.bin", content);
  Serve(file, true, "application/octet-stream");
  const auto size = static_cast<std::int64_t>(content.size());
  EXPECT_TRUE(live.Exchange("GET / HTTP/1.1\r\n\r\n") ==
              HeaderFor(file, "application/octet-stream", size) + content);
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
  const std::string file = folder.Write("through.bin", content);
  Serve(file, true, "application/octet-stream");
  EXPECT_TRUE(live.Exchange("GET / HTTP/1.1\r\n\r\n") ==
              HeaderFor(file, "application/octet-stream", 1 << 20) + content);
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

std::string PartialHeader(const std::string& file, std::int64_t first, std::int64_t last,
                          std::int64_t size) {
  return "HTTP/1.1 206 Partial Content\r\n" + ValidatorLinesOf(file) +
         "Accept-Ranges: bytes\r\nContent-Range: bytes " + std::to_string(first) + "-" +
         std::to_string(last) + "/" + std::to_string(size) +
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
        EXPECT_EQ(outcome.bytes, PartialHeader(file, first, last, size) +
                                     content.substr(static_cast<std::size_t>(first), count))
            << range << ", at most " << atMost;
        EXPECT_EQ(outcome.returned, static_cast<std::int64_t>(count)) << range;
      }
    }
    for (std::int64_t suffix = 1; suffix <= size + 2; ++suffix) {
      const std::string range = "bytes=-" + std::to_string(suffix);
      const std::int64_t first = std::max<std::int64_t>(size - suffix, 0);
      const Outcome outcome = Serve(file, range, atMost);
      EXPECT_EQ(outcome.bytes, PartialHeader(file, first, size - 1, size) +
                                   content.substr(static_cast<std::size_t>(first)))
          << range << ", at most " << atMost;
    }
  }
}

// A whole file, asked without a range or with one that is not served.
TEST_F(FileResponseOnSinkTest, WholeFile) {
  const std::string file = folder.Write("whole.txt", "all of it");
  const std::string expected = HeaderFor(file, "text/plain", 9) + "all of it";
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
  const std::string expected = PartialHeader(file, 5, 34, 40) + content.substr(5, 30);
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

// Conditional requests answered into a recording sink, for a file whose
// modification time is set, so that its Last-Modified is known text.
class ConditionalResponseTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t FileTime = 784111777;
  static constexpr const char* FileDate = "Sun, 06 Nov 1994 08:49:37 GMT";

  void SetUp() override { file = WriteFile("0123456789", 0); }

  // Writes the file in place (same inode) and gives it FileTime plus
  // `nanoseconds`.
  std::string WriteFile(const std::string& content, long nanoseconds) {
    const std::string path = folder.Write("page.txt", content);
    const timespec times[2] = {{FileTime, nanoseconds}, {FileTime, nanoseconds}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }

  struct Outcome {
    std::string bytes;
    std::int64_t returned;
  };
  Outcome Serve(const std::string& method, const std::vector<std::string>& lines) {
    test::RecordingByteSink sink;
    TCwHTTPResponseInfo response(sink);
    response.SetMediaType("text/plain");
    TCwHTTPRequestInfo request;
    request.SetRequestMethod(method);
    for (const std::string& line : lines) request.HeaderLines().Add(line);
    const std::int64_t returned = server.SendFileConditional(thread, request, response, file);
    return {sink.Bytes(), returned};
  }

  static std::string ValidatorLines(const std::string& tag) {
    return std::string("Last-Modified: ") + FileDate + "\r\nETag: " + tag +
           "\r\nCache-Control: no-cache\r\n";
  }
  static std::string TagIn(const std::string& answer) {
    const std::size_t at = answer.find("\r\nETag: ") + 8;
    return answer.substr(at, answer.find("\r\n", at) - at);
  }

  TCwHTTPServer server;
  TCwPeerThread thread;
  test::TempFolder folder;
  std::string file;
};

// The table: which conditions give 304, which the range, which the
// whole file, byte for byte.
TEST_F(ConditionalResponseTest, AnswersByCondition) {
  const std::string tag = TagIn(Serve("GET", {}).bytes);
  ASSERT_EQ(tag.front(), '"');
  const std::string banner = "Server: CorvaneWebServer/1.0\r\n";
  const std::string whole = "HTTP/1.1 200 OK\r\n" + ValidatorLines(tag) +
                            "Accept-Ranges: bytes\r\n" + banner +
                            "Content-Type: text/plain\r\nContent-Length: 10\r\n\r\n";
  const std::string notModified =
      "HTTP/1.1 304 Not Modified\r\n" + ValidatorLines(tag) + banner + "\r\n";
  const std::string partial = "HTTP/1.1 206 Partial Content\r\n" + ValidatorLines(tag) +
                              "Accept-Ranges: bytes\r\nContent-Range: bytes 2-5/10\r\n" + banner +
                              "Content-Type: text/plain\r\nContent-Length: 4\r\n\r\n2345";
  const std::string range = "Range: bytes=2-5";
  const std::string later = "Sun, 06 Nov 1994 08:49:38 GMT";
  const std::string earlier = "Sun, 06 Nov 1994 08:49:36 GMT";
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::string> lines;
    std::string bytes;
    std::int64_t returned;
  } cases[] = {
      {"no condition", "GET", {}, whole + "0123456789", 10},
      {"If-None-Match with the tag", "GET", {"If-None-Match: " + tag}, notModified, 0},
      {"If-None-Match listing the tag",
       "GET",
       {"If-None-Match: \"a\", " + tag + ", \"b\""},
       notModified,
       0},
      {"If-None-Match: *", "GET", {"If-None-Match: *"}, notModified, 0},
      {"If-None-Match with the weak tag", "GET", {"If-None-Match: W/" + tag}, notModified, 0},
      {"If-None-Match with another tag",
       "GET",
       {"If-None-Match: \"other\""},
       whole + "0123456789",
       10},
      {"If-Modified-Since the file's date",
       "GET",
       {std::string("If-Modified-Since: ") + FileDate},
       notModified,
       0},
      {"If-Modified-Since a later date", "GET", {"If-Modified-Since: " + later}, notModified, 0},
      {"If-Modified-Since an earlier date",
       "GET",
       {"If-Modified-Since: " + earlier},
       whole + "0123456789",
       10},
      {"If-Modified-Since a malformed date",
       "GET",
       {"If-Modified-Since: 06.11.1994"},
       whole + "0123456789",
       10},
      {"another tag outweighs a later date",
       "GET",
       {"If-None-Match: \"other\"", "If-Modified-Since: " + later},
       whole + "0123456789",
       10},
      {"HEAD with the tag", "HEAD", {"If-None-Match: " + tag}, notModified, 0},
      {"HEAD without a condition", "HEAD", {}, whole, 0},
      {"HEAD ignores a range", "HEAD", {range}, whole, 0},
      {"POST ignores conditions", "POST", {"If-None-Match: " + tag}, whole + "0123456789", 10},
      {"a range", "GET", {range}, partial, 4},
      {"If-Range with the tag", "GET", {range, "If-Range: " + tag}, partial, 4},
      {"If-Range with the date", "GET", {range, std::string("If-Range: ") + FileDate}, partial, 4},
      {"If-Range with a stale tag",
       "GET",
       {range, "If-Range: \"stale\""},
       whole + "0123456789",
       10},
      {"If-Range with a later date",
       "GET",
       {range, "If-Range: " + later},
       whole + "0123456789",
       10},
      {"If-Range with the weak tag",
       "GET",
       {range, "If-Range: W/" + tag},
       whole + "0123456789",
       10},
      {"a copy still held outweighs a range",
       "GET",
       {range, "If-None-Match: " + tag},
       notModified,
       0},
  };
  for (const Case& c : cases) {
    const Outcome outcome = Serve(c.method, c.lines);
    EXPECT_EQ(outcome.bytes, c.bytes) << c.name;
    EXPECT_EQ(outcome.returned, c.returned) << c.name;
  }
}

// An edit that keeps the size and the second must still change the tag, so
// that a browser holding the old copy gets the new one; the date alone
// could not tell.
TEST_F(ConditionalResponseTest, AnEditChangesTheTag) {
  const std::string before = TagIn(Serve("GET", {}).bytes);
  file = WriteFile("9876543210", 1);
  const std::vector<std::string> asBrowser = {"If-None-Match: " + before,
                                              std::string("If-Modified-Since: ") + FileDate};
  const Outcome edited = Serve("GET", asBrowser);
  const std::string after = TagIn(edited.bytes);
  EXPECT_NE(after, before);
  EXPECT_EQ(
      edited.bytes,
      "HTTP/1.1 200 OK\r\n" + ValidatorLines(after) +
          "Accept-Ranges: bytes\r\nServer: CorvaneWebServer/1.0\r\nContent-Type: text/plain\r\n"
          "Content-Length: 10\r\n\r\n9876543210");
  EXPECT_EQ(Serve("GET", {"If-None-Match: " + after}).returned, 0);
  EXPECT_EQ(Serve("GET", {"Range: bytes=0-0", "If-Range: " + before}).bytes.substr(0, 17),
            "HTTP/1.1 200 OK\r\n");
}

}  // namespace
}  // namespace cw
