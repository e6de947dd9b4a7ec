#pragma once

// Reads one request from a byte source, step by step as the request cycle
// needs it: the request line, the header block, the body. What a client may
// send is bounded by the limits; a request over a bound raises
// ECwHTTPRequestRefused (414 for the request line, 400 for the header
// block, 413 for the body) as soon as that is certain, whether the bytes
// came at once or trickled in, and without buffering much more than the
// bound. Input that ends before a line or a counted body is complete raises
// ECwConnClosedGracefully; a failure of the source goes on as it was raised.
// Only what a step returns is consumed: the bytes after it stay in the
// source.

#include <cstdint>
#include <string>
#include <string_view>

#include "http/CwByteSource.h"
#include "http/CwHTTPRequestInfo.h"
#include "http/CwHeaderList.h"

namespace cw {

// Bounds in bytes (line lengths without the line end; the header block with
// its line ends); MaxHeaderLines counts the lines before the blank one.
struct TCwRequestLimits {
  std::int32_t MaxRequestLineLength = 0;
  std::int32_t MaxHeaderLineLength = 0;
  std::int32_t MaxHeaderLines = 0;
  std::int32_t MaxHeaderBlockSize = 0;
  std::int64_t MaxBodySize = 0;
};

// How a request's body is delimited.
struct TCwBodyFraming {
  enum class Kind {
    None,      // no body
    Counted,   // Length bytes
    UntilEnd,  // everything up to the end of the input
  };
  Kind BodyKind = Kind::None;
  std::int64_t Length = 0;
};

// "HTTP/1.1" or a later version; an older, missing or malformed one reads
// as HTTP/1.0.
bool SpeaksHttp11(std::string_view version);

class TCwRequestReader {
 public:
  TCwRequestReader(TCwByteSource& source, const TCwRequestLimits& limits) noexcept
      : source_(source), limits_(limits) {}

  // The line up to LF, without it and without a CR before it.
  std::string ReadRequestLine();
  // Replaces the lines with the header lines up to and including the blank
  // line that ends them. A failure part-way leaves the list empty: half a
  // block is never mistaken for a request's headers. A line that is no
  // header field (no colon, a name that is not a token, a continuation with
  // nothing above it) is refused with 400.
  void ReadHeaders(TCwHeaderList& lines);
  // Counted by a Content-Length (over MaxBodySize refused with 413, a
  // negative one with 400), else read until the end of the input for a
  // POST, else none.
  TCwBodyFraming FramingOf(const TCwHTTPRequestInfo& request) const;
  // A counted body cut short raises ECwConnClosedGracefully; a body read
  // until the end is refused with 413 once it would pass MaxBodySize.
  std::string ReadBody(const TCwBodyFraming& framing);

 private:
  std::string ReadBoundedLine(std::int32_t limit, std::int32_t refusedStatus,
                              std::string_view refusedMessage);
  std::string ReadCountedBody(std::int64_t length);
  std::string ReadBodyUntilEnd();

  TCwByteSource& source_;
  TCwRequestLimits limits_;
};

}  // namespace cw
