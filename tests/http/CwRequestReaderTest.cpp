#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "common/ScriptedByteSource.h"
#include "http/CwHTTPRequestInfo.h"
#include "http/CwHTTPRequestParser.h"
#include "http/CwRequestReader.h"
#include "socket/CwWinsock.h"
#include "support/CwException.h"

namespace cw {
namespace {

using test::ScriptedByteSource;

// Small bounds, so that every case is a few dozen bytes and can be read at
// every split.
constexpr TCwRequestLimits Small{16, 24, 3, 64, 10};
// Room for a Content-Length of many digits.
constexpr TCwRequestLimits LongHeaders{16, 64, 3, 256, 10};

// A request line of exactly `length` bytes.
std::string RequestLine(std::size_t length) {
  return "GET /" + std::string(length - 9, 'p') + " H/1";
}

// A header line of exactly `length` bytes.
std::string Header(std::size_t length) {
  return "X: " + std::string(length - 3, 'v');
}

// How reading one request the way the server does ended: what it read and
// what it left in the source, or the refusal, or "closed" for input that
// ended too soon. The request keeps what the reader left in it.
std::string ReadRequest(ScriptedByteSource& source, const TCwRequestLimits& limits,
                        TCwHTTPRequestInfo& request) {
  TCwRequestReader reader(source, limits);
  std::string outcome;
  try {
    const std::string line = reader.ReadRequestLine();
    const TCwRequestLine parts = SplitRequestLine(line);
    request.SetRequestMethod(parts.Command);
    request.SetProtocolVersion(parts.Version);
    reader.ReadHeaders(request.HeaderLines());
    outcome = line;
    for (const std::string& header : request.HeaderLines().Lines()) outcome += "|" + header;
    outcome += "|body=" + reader.ReadBody(reader.FramingOf(request));
  } catch (const ECwHTTPRequestRefused& refused) {
    return "refused " + std::to_string(refused.StatusCode()) + ": " + refused.what();
  } catch (const ECwConnClosedGracefully&) {
    return "closed";
  }
  return outcome + "|rest=" + std::string(source.Unconsumed());
}

std::string ReadRequest(ScriptedByteSource& source, const TCwRequestLimits& limits) {
  TCwHTTPRequestInfo request;
  return ReadRequest(source, limits, request);
}

const std::string TooLongUri = "refused 414: Request line too long.";
const std::string HeaderTooLarge = "refused 400: Request header too large.";
const std::string BadLength = "refused 400: Invalid Content-Length.";
const std::string BodyTooLarge = "refused 413: Request body too large.";
const std::string LengthRequired = "refused 411: Request body without a length.";
const std::string BadHeaderLine = "refused 400: Invalid header line.";

struct Case {
  const char* name;
  std::string request;
  TCwRequestLimits limits;
  std::string expected;
  // When not 0: read one byte per receive, the refusal comes with no more
  // than this many bytes delivered, however much more the client would send.
  std::size_t decidedBy = 0;
};

// Each case is a fault of reading or bounding a request; every one is read
// split at each offset and one byte per receive, since a reader that
// expects a line, a header block or a body to come whole gets it right
// only when it does.
const Case ReaderCases[] = {
    {"request line at the bound", RequestLine(16) + "\r\n\r\n", Small,
     RequestLine(16) + "||body=|rest="},
    {"request line at the bound, bare LF", RequestLine(16) + "\n\n", Small,
     RequestLine(16) + "||body=|rest="},
    {"request line over the bound", RequestLine(17) + "\r\n\r\n", Small, TooLongUri},
    {"request line over the bound, bare LF", RequestLine(17) + "\n\n", Small, TooLongUri},
    // Refused from the bytes that came, however slowly, not after the rest.
    {"request line that never ends", "GET /" + std::string(200, 'p'), Small, TooLongUri, 18},
    {"header line at the bound", "GET / H/1\r\n" + Header(24) + "\r\n\r\n", Small,
     "GET / H/1|" + Header(24) + "||body=|rest="},
    {"header line at the bound, bare LF", "GET / H/1\n" + Header(24) + "\n\n", Small,
     "GET / H/1|" + Header(24) + "||body=|rest="},
    {"header line over the bound", "GET / H/1\r\n" + Header(25) + "\r\n\r\n", Small,
     HeaderTooLarge},
    {"header line that never ends", "GET / H/1\r\n" + Header(300), Small, HeaderTooLarge, 37},
    {"header lines at the count", "GET / H/1\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", Small,
     "GET / H/1|A: 1|B: 2|C: 3||body=|rest="},
    {"one header line over the count", "GET / H/1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", Small,
     HeaderTooLarge},
    // 26 + 26 + 10 + 2 bytes with their line ends.
    {"header block at the bound",
     "GET / H/1\r\n" + Header(24) + "\r\n" + Header(24) + "\r\n" + Header(8) + "\r\n\r\n", Small,
     "GET / H/1|" + Header(24) + "|" + Header(24) + "|" + Header(8) + "||body=|rest="},
    {"header block over the bound",
     "GET / H/1\r\n" + Header(24) + "\r\n" + Header(24) + "\r\n" + Header(9) + "\r\n\r\n", Small,
     HeaderTooLarge},
    {"counted body at the bound", "POST / H/1\r\nContent-Length: 10\r\n\r\n0123456789", Small,
     "POST / H/1|Content-Length: 10||body=0123456789|rest="},
    {"counted body of a GET", "GET / H/1\r\nContent-Length: 5\r\n\r\nhello", Small,
     "GET / H/1|Content-Length: 5||body=hello|rest="},
    {"bytes after a counted body stay in the source",
     "GET / H/1\r\nContent-Length:  2 \r\n\r\nhello", Small,
     "GET / H/1|Content-Length:  2 ||body=he|rest=llo"},
    {"bytes after a request without a body stay in the source", "GET / H/1\r\n\r\nnext", Small,
     "GET / H/1||body=|rest=next"},
    // The claimed length alone decides, before any body byte is waited for.
    {"Content-Length over the body bound, no body sent", "POST / H/1\r\nContent-Length: 11\r\n\r\n",
     Small, BodyTooLarge},
    {"Content-Length beyond 64 bits",
     "POST / H/1\r\nContent-Length: 99999999999999999999999\r\n\r\n", LongHeaders, BodyTooLarge},
    {"negative Content-Length", "POST / H/1\r\nContent-Length: -5\r\n\r\n", Small, BadLength},
    {"POST body until the end at the bound", "POST / H/1\r\n\r\n0123456789", Small,
     "POST / H/1||body=0123456789|rest="},
    {"POST with a length that is no number reads until the end",
     "POST / H/1\r\nContent-Length: abc\r\n\r\nrest", Small,
     "POST / H/1|Content-Length: abc||body=rest|rest="},
    // An HTTP/1.1 client waits for the answer rather than closing its side:
    // read until the end, its request would never be answered.
    {"HTTP/1.1 POST without a length has no body", "POST / HTTP/1.1\r\n\r\nnext", Small,
     "POST / HTTP/1.1||body=|rest=next"},
    {"later versions neither", "POST / HTTP/2.0\r\n\r\nnext", Small,
     "POST / HTTP/2.0||body=|rest=next"},
    {"chunked HTTP/1.1 POST is refused",
     "POST / http/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", LongHeaders,
     LengthRequired},
    {"HTTP/1.0 POST reads until the end", "POST / HTTP/1.0\r\n\r\nbody", Small,
     "POST / HTTP/1.0||body=body|rest="},
    {"a malformed version reads as HTTP/1.0", "POST / HTTP/1.x\r\n\r\nbody", Small,
     "POST / HTTP/1.x||body=body|rest="},
    {"HTTP/1.1 with a length that is no number reads until the end",
     "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\nrest", LongHeaders,
     "POST / HTTP/1.1|Content-Length: x||body=rest|rest="},
    // Refused once the body would pass the bound, not after the client's end.
    {"POST body until the end over the bound", "POST / H/1\r\n\r\n" + std::string(300, 'b'), Small,
     BodyTooLarge, 25},
    // A line that is no header field is refused, not read as some header:
    // another reader would take "Content-Length : 5" as the length, or a
    // line with a control byte as a name of its own, and read the bytes
    // after it as a second request.
    {"blank before the colon", "POST / H/1\r\nContent-Length : 5\r\n\r\nhello", Small,
     BadHeaderLine},
    {"empty name", "GET / H/1\r\n: x\r\n\r\n", Small, BadHeaderLine},
    {"control byte in the name", "GET / H/1\r\nA\x01B: 1\r\n\r\n", Small, BadHeaderLine},
    {"separator in the name", "GET / H/1\r\nA/B: 1\r\n\r\n", Small, BadHeaderLine},
    {"no colon", "GET / H/1\r\nA: 1\r\nnothing\r\n\r\n", Small, BadHeaderLine},
    {"blank before the first line", "GET / H/1\r\n Host: x\r\n\r\n", Small, BadHeaderLine},
    {"a folded line continues the one above", "GET / H/1\r\nA: 1\r\n\t2\r\n\r\n", Small,
     "GET / H/1|A: 1|\t2||body=|rest="},
    {"any token is a name", "GET / H/1\r\n!#$%&'*+-.^_`|~:1\r\n\r\n", Small,
     "GET / H/1|!#$%&'*+-.^_`|~:1||body=|rest="},
};

TEST(CwRequestReaderTest, CasesAtEverySplit) {
  for (const Case& c : ReaderCases) {
    for (std::size_t split = 0; split <= c.request.size(); ++split) {
      ScriptedByteSource source(c.request);
      source.SplitAt(split);
      EXPECT_EQ(ReadRequest(source, c.limits), c.expected) << c.name << ", split at " << split;
    }
    ScriptedByteSource source(c.request);
    source.OneBytePerReceive();
    EXPECT_EQ(ReadRequest(source, c.limits), c.expected) << c.name << ", one byte per receive";
    if (c.decidedBy != 0) {
      EXPECT_LE(source.Delivered(), c.decidedBy) << c.name;
    }
  }
}

// A peer that closes part-way through the line, the header block or a
// counted body has sent no request: every cut, at every split, ends in a
// clean close and never in a request made of what came.
TEST(CwRequestReaderTest, InputEndingEarlyIsAClose) {
  const std::string request = "POST /f H/1\r\nA: 1\r\nContent-Length: 4\r\n\r\nbody";
  for (std::size_t end = 0; end < request.size(); ++end) {
    for (std::size_t split = 0; split <= end; ++split) {
      ScriptedByteSource source(request);
      source.EndAfter(end).SplitAt(split);
      EXPECT_EQ(ReadRequest(source, Small), "closed") << "end after " << end << ", split " << split;
    }
  }
  ScriptedByteSource whole(request);
  EXPECT_EQ(ReadRequest(whole, Small), "POST /f H/1|A: 1|Content-Length: 4||body=body|rest=");
}

// A connection reset on any receive goes out as the socket error, and the
// request is never left with part of a header block (which a later step
// could take for the whole of it); once the failure comes after the last
// receive, the request reads as if nothing had failed.
TEST(CwRequestReaderTest, ResetOnEveryReceive) {
  for (const Case& c : ReaderCases) {
    for (int n = 0;; ++n) {
      // One byte per receive takes no more receives than bytes, and one more.
      ASSERT_LE(n, static_cast<int>(c.request.size()) + 1) << c.name;
      ScriptedByteSource source(c.request);
      source.OneBytePerReceive().FailOnReceive(n);
      TCwHTTPRequestInfo request;
      try {
        EXPECT_EQ(ReadRequest(source, c.limits, request), c.expected) << c.name;
        break;
      } catch (const ECwSocketError& error) {
        EXPECT_EQ(error.ErrorNumber(), winsock::WsaEConnReset) << c.name << ", receive " << n;
        const TCwHeaderList& headers = request.HeaderLines();
        EXPECT_TRUE(headers.Empty() || headers.Lines().back().empty())
            << c.name << ", receive " << n << ": " << headers.Count() << " header lines left";
      }
    }
  }
}

}  // namespace
}  // namespace cw
