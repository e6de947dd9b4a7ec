#include "http/CwRequestReader.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "http/CwHTTPRequestParser.h"
#include "support/CwDecimal.h"
#include "support/CwException.h"
#include "support/CwGlobal.h"
#include "support/CwHttpGrammar.h"
#include "support/CwResourceStrings.h"

namespace cw {

namespace {

// The most of a counted body set aside before its bytes have come.
constexpr std::int64_t BodyPiece = 64 * 1024;

// A field line is a token, a colon and the value; a line that begins with
// a blank continues the one above. Anything else is refused rather than
// guessed at: "Content-Length : 5" or a name with a control byte in it is
// read as that header by some servers and proxies and as junk by others,
// and a request read two ways is how one request is smuggled inside
// another.
bool IsFieldLine(std::string_view line, bool first) {
  if (IsOptionalWhitespace(line.front())) return !first;
  const std::size_t colon = line.find(':');
  return colon != std::string_view::npos && IsToken(line.substr(0, colon));
}

}  // namespace

bool SpeaksHttp11(std::string_view version) {
  if (!StartsWithAsciiNoCase(version, "HTTP/")) return false;
  const std::string_view numbers = version.substr(5);
  const std::size_t dot = numbers.find('.');
  if (dot == std::string_view::npos) return false;
  const auto major = DecimalValue(numbers.substr(0, dot), 0, Int32Max, DecimalSign::Forbidden);
  const auto minor = DecimalValue(numbers.substr(dot + 1), 0, Int32Max, DecimalSign::Forbidden);
  if (!major || !minor) return false;
  return *major > 1 || (*major == 1 && *minor >= 1);
}

std::string TCwRequestReader::ReadRequestLine() {
  return ReadBoundedLine(limits_.MaxRequestLineLength, 414, msg::HTTPRequestLineTooLong);
}

void TCwRequestReader::ReadHeaders(TCwHeaderList& lines) {
  lines.Clear();
  try {
    std::int64_t blockSize = 0;
    for (;;) {
      std::string line = ReadBoundedLine(limits_.MaxHeaderLineLength, 400, msg::HTTPHeaderTooLarge);
      const bool closing = TrimText(line).empty();
      blockSize += static_cast<std::int64_t>(line.size()) + 2;
      if (blockSize > limits_.MaxHeaderBlockSize ||
          (!closing && lines.Count() >= limits_.MaxHeaderLines))
        throw ECwHTTPRequestRefused(400, msg::HTTPHeaderTooLarge);
      if (!closing && !IsFieldLine(line, lines.Empty()))
        throw ECwHTTPRequestRefused(400, msg::HTTPBadHeaderLine);
      lines.Add(std::move(line));
      if (closing) return;
    }
  } catch (...) {
    lines.Clear();
    throw;
  }
}

TCwBodyFraming TCwRequestReader::FramingOf(const TCwHTTPRequestInfo& request) const {
  const std::int64_t length = ContentLengthOf(request, limits_.MaxBodySize);
  if (length >= 0) return {TCwBodyFraming::Kind::Counted, length};
  if (request.RequestMethod() != "POST") return {};
  // Closing its side to end the body is how an HTTP/1.0 client sends one
  // without a length. An HTTP/1.1 client waits for the answer instead
  // (curl -X POST does): its request without a length has no body, and a
  // chunked one is refused rather than read until a close that never comes.
  if (SpeaksHttp11(request.ProtocolVersion()) &&
      request.HeaderLines().HeaderValue("Content-Length").empty()) {
    if (!request.HeaderLines().HeaderValue("Transfer-Encoding").empty())
      throw ECwHTTPRequestRefused(411, msg::HTTPLengthRequired);
    return {};
  }
  return {TCwBodyFraming::Kind::UntilEnd, 0};
}

std::string TCwRequestReader::ReadBody(const TCwBodyFraming& framing) {
  switch (framing.BodyKind) {
    case TCwBodyFraming::Kind::Counted:
      return ReadCountedBody(framing.Length);
    case TCwBodyFraming::Kind::UntilEnd:
      return ReadBodyUntilEnd();
    case TCwBodyFraming::Kind::None:
      break;
  }
  return {};
}

// Read without a time limit but never buffering much more than the limit:
// a line longer than `limit` is refused as soon as the bytes show it.
std::string TCwRequestReader::ReadBoundedLine(std::int32_t limit, std::int32_t refusedStatus,
                                              std::string_view refusedMessage) {
  const auto bound = static_cast<std::size_t>(std::max(limit, 0));
  std::size_t searched = 0;
  for (;;) {
    const std::string_view buffered = source_.Buffered();
    const std::size_t end = buffered.find('\n', searched);
    if (end != std::string_view::npos) {
      std::size_t length = end;
      if (length > 0 && buffered[length - 1] == '\r') --length;
      if (length > bound) throw ECwHTTPRequestRefused(refusedStatus, refusedMessage);
      std::string line(buffered.substr(0, length));
      source_.Consume(end + 1);
      return line;
    }
    // Room for the line and its CR LF is all a valid line can need.
    if (buffered.size() > bound + 1) throw ECwHTTPRequestRefused(refusedStatus, refusedMessage);
    searched = buffered.size();
    // A peer that closed mid-line will never finish it.
    if (!source_.Receive()) throw ECwConnClosedGracefully();
  }
}

std::string TCwRequestReader::ReadCountedBody(std::int64_t length) {
  std::string body;
  // Memory follows the bytes that came, not the length a client claims.
  body.reserve(static_cast<std::size_t>(std::min(length, BodyPiece)));
  auto left = static_cast<std::size_t>(length);
  while (left > 0) {
    const std::string_view buffered = source_.Buffered();
    const std::size_t step = std::min(left, buffered.size());
    if (step > 0) {
      body.append(buffered.substr(0, step));
      source_.Consume(step);
      left -= step;
    } else if (!source_.Receive()) {
      throw ECwConnClosedGracefully();
    }
  }
  return body;
}

// Until the client closes its side, never holding more than the bound.
std::string TCwRequestReader::ReadBodyUntilEnd() {
  std::string body;
  do {
    const std::string_view buffered = source_.Buffered();
    if (buffered.empty()) continue;
    if (static_cast<std::int64_t>(body.size() + buffered.size()) > limits_.MaxBodySize)
      throw ECwHTTPRequestRefused(413, msg::HTTPBodyTooLarge);
    body.append(buffered);
    source_.Consume(buffered.size());
  } while (source_.Receive());
  return body;
}

}  // namespace cw
