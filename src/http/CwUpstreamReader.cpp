/*
 * Parses an upstream answer from a byte source. ReadLine is the one place that pulls bytes and
 * bounds a line; ReadHead builds the status and fields from it, BeginBody resets the body state
 * and picks the framing, and the caller then alternates PeekPiece and TakePiece until PeekPiece
 * says false. The body state (kind_, left_, length_, chunkSizeDue_, ended_) is shared by these
 * calls, so BeginBody runs once per answer before the first peek, and a peeked piece is taken,
 * wholly or in part, before the next peek. Chunk size lines and trailers are read lazily inside
 * PeekPiece.
 */
#include "http/CwUpstreamReader.h"

#include <algorithm>

#include "support/CwDecimal.h"
#include "support/CwGlobal.h"
#include "support/CwHttpGrammar.h"

namespace cw {

namespace {

// The last coding of a Transfer-Encoding list is the one that frames.
bool EndsWithChunked(std::string_view codings) {
  // Only the text after the last comma counts: "gzip, chunked" ends with chunked, while "chunked,
  // gzip" does not and the body then runs until the close.
  const std::size_t comma = codings.rfind(',');
  const std::string_view last =
      TrimOptionalWhitespace(comma == std::string_view::npos ? codings : codings.substr(comma + 1));
  return EqualsAsciiNoCase(last, "chunked");
}

// "HTTP/1.x NNN reason": anything else is no answer this proxy can relay.
bool SplitStatusLine(std::string_view line, TCwUpstreamHead& head) {
  // For "HTTP/1.1 200 OK" (15 bytes): line[7] is '1', line[8] a blank, "200" sits at 9 to 11,
  // line[12] is a blank and the reason "OK" starts at 13; "HTTP/1.1 204" has exactly 12 bytes and
  // an empty reason.
  if (line.size() < 12 || !StartsWithAsciiNoCase(line, "HTTP/1.") || line[8] != ' ') return false;
  if (line[7] != '0' && line[7] != '1') return false;
  // Only a three-digit code from 100 to 999 is taken.
  const auto code = DecimalValue(line.substr(9, 3), 100, 999, DecimalSign::Forbidden);
  if (!code || (line.size() > 12 && line[12] != ' ')) return false;
  head.Version = std::string(line.substr(0, 8));
  head.StatusCode = static_cast<std::int32_t>(*code);
  head.Reason = line.size() > 13 ? std::string(line.substr(13)) : std::string();
  // The reason goes out again in our own status line.
  for (const char c : head.Reason)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

bool IsFieldLine(std::string_view line) {
  // The field name is what precedes the first colon; a line without a colon is no field.
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return false;
  // A value with a bare CR or another control byte would be written out
  // again as it came, and could split our own answer's head.
  for (const char c : line.substr(colon + 1))
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

}  // namespace

bool TCwUpstreamReader::MoreBytes() {
  // The source's Receive decides how long to wait; false means the source has ended.
  if (!source_.Receive()) return false;
  return true;
}

std::string TCwUpstreamReader::ReadLine() {
  // A negative MaxLineLength is treated as 0.
  const auto bound = static_cast<std::size_t>(std::max(limits_.MaxLineLength, 0));
  // The search resumes where the previous pass stopped, so buffered bytes are not scanned again
  // after each receive.
  std::size_t searched = 0;
  for (;;) {
    const std::string_view buffered = source_.Buffered();
    if (!buffered.empty()) started_ = true;
    const std::size_t end = buffered.find('\n', searched);
    if (end != std::string_view::npos) {
      std::size_t length = end;
      // A bare LF also ends a line; a CR before it is dropped.
      if (length > 0 && buffered[length - 1] == '\r') --length;
      if (length > bound) throw ECwUpstreamMalformed("a line of the answer is too long");
      std::string line(buffered.substr(0, length));
      source_.Consume(end + 1);
      return line;
    }
    // One byte of slack leaves room for a CR whose LF has not arrived: with a bound of 8192, 8193
    // buffered bytes may still be 8192 plus CR, but 8194 cannot.
    if (buffered.size() > bound + 1) throw ECwUpstreamMalformed("a line of the answer is too long");
    searched = buffered.size();
    if (!MoreBytes()) {
      // started_ is never reset, so the graceful close is raised only when no byte of any answer
      // ever arrived on this reader.
      if (!started_) throw ECwConnClosedGracefully();
      throw ECwUpstreamMalformed("the answer ended inside a line");
    }
  }
}

TCwUpstreamHead TCwUpstreamReader::ReadHead() {
  for (;;) {
    TCwUpstreamHead head;
    if (!SplitStatusLine(ReadLine(), head))
      throw ECwUpstreamMalformed("the upstream's answer has no HTTP/1.x status line");
    std::int64_t blockSize = 0;
    for (;;) {
      std::string line = ReadLine();
      // Every line is counted with two bytes for its CR LF, even when only an LF came: "Host: a"
      // adds 9, and the closing empty line adds 2.
      blockSize += static_cast<std::int64_t>(line.size()) + 2;
      if (blockSize > limits_.MaxHeaderBlockSize)
        throw ECwUpstreamMalformed("the upstream's header block is too large");
      if (line.empty()) break;
      // Folded lines are obsolete, and a relayed one would be read two ways.
      if (!IsFieldLine(line)) throw ECwUpstreamMalformed("the upstream sent a malformed header");
      if (head.Headers.Count() >= limits_.MaxHeaderLines)
        throw ECwUpstreamMalformed("the upstream sent too many headers");
      head.Headers.Add(std::move(line));
    }
    // Any other 1xx head is dropped, and the next head is read with a fresh size count.
    if (head.StatusCode >= 200 || head.StatusCode == 101) return head;
    // An interim answer; the final one follows on the same connection.
  }
}

void TCwUpstreamReader::BeginBody(const TCwUpstreamHead& head, std::string_view method) {
  ended_ = false;
  bodyBytes_ = 0;
  chunkSizeDue_ = true;
  left_ = 0;
  length_ = 0;
  const std::int32_t code = head.StatusCode;
  // These answers have no body whatever their headers say.
  if (method == "HEAD" || code < 200 || code == 204 || code == 304) {
    kind_ = BodyKind::None;
    ended_ = true;
    return;
  }
  const std::string codings = head.Headers.HeaderValue("Transfer-Encoding");
  bool counted = false;
  bool malformed = false;
  std::int64_t length = -1;
  // Every Content-Length value is checked: equal values give one length, differing ones or a
  // non-number mark the answer malformed.
  head.Headers.ForEachValue("Content-Length", [&](std::string_view text) {
    counted = true;
    if (malformed) return;
    const auto value = DecimalValue(TrimText(text), 0, std::numeric_limits<std::int64_t>::max(),
                                    DecimalSign::Forbidden);
    malformed = !value || (length >= 0 && *value != length);
    if (!malformed) length = *value;
  });
  if (!codings.empty()) {
    // Both at once is how one answer is made to read as two.
    if (counted) throw ECwUpstreamMalformed("the answer has a length and chunks");
    // Transfer-Encoding decides the framing whenever it is present.
    kind_ = EndsWithChunked(codings) ? BodyKind::Chunked : BodyKind::UntilClose;
    return;
  }
  if (!counted) {
    kind_ = BodyKind::UntilClose;
    return;
  }
  // A malformed length is raised only here, since with Transfer-Encoding any length was already
  // refused.
  if (malformed) throw ECwUpstreamMalformed("the answer's length is malformed");
  kind_ = BodyKind::Counted;
  length_ = left_ = length;
  // A length of 0 ends the body at once, before any peek.
  ended_ = length == 0;
}

bool TCwUpstreamReader::PeekPiece(std::string_view& piece) {
  piece = {};
  if (ended_) return false;
  if (kind_ == BodyKind::Chunked) return PeekChunkedPiece(piece);
  // Bytes are pulled only when none are buffered, so a piece is at most what one receive brought.
  if (source_.Buffered().empty() && !MoreBytes()) {
    if (kind_ == BodyKind::UntilClose) {
      ended_ = true;
      return false;
    }
    throw ECwUpstreamMalformed("the answer ended inside its body");
  }
  const std::string_view buffered = source_.Buffered();
  std::size_t step = std::min(buffered.size(), PieceSize);
  if (kind_ == BodyKind::Counted)
    step = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(step), left_));
  piece = buffered.substr(0, step);
  return true;
}

void TCwUpstreamReader::TakePiece(std::size_t size) {
  source_.Consume(size);
  bodyBytes_ += static_cast<std::int64_t>(size);
  // An until-close body has no count; it ends only when the source does.
  if (kind_ == BodyKind::UntilClose) return;
  left_ -= static_cast<std::int64_t>(size);
  // A chunk's end is found by PeekChunkedPiece when left_ reaches 0, not here.
  if (kind_ == BodyKind::Counted) ended_ = left_ == 0;
}

bool TCwUpstreamReader::PeekChunkedPiece(std::string_view& piece) {
  for (;;) {
    if (chunkSizeDue_) {
      ReadChunkSize();
      if (ended_) return false;
      continue;
    }
    if (left_ == 0) {
      // The CR LF after a chunk's data.
      if (!ReadLine().empty()) throw ECwUpstreamMalformed("a chunk is longer than its size");
      chunkSizeDue_ = true;
      continue;
    }
    if (source_.Buffered().empty() && !MoreBytes())
      throw ECwUpstreamMalformed("the answer ended inside a chunk");
    const std::string_view buffered = source_.Buffered();
    // A piece never crosses into the next chunk's size line.
    const auto step = static_cast<std::size_t>(std::min<std::int64_t>(
        left_, static_cast<std::int64_t>(std::min(buffered.size(), PieceSize))));
    piece = buffered.substr(0, step);
    return true;
  }
}

void TCwUpstreamReader::ReadChunkSize() {
  const std::string line = ReadLine();
  // Extensions after ";" are ignored, as every client does.
  const std::string_view digits =
      TrimOptionalWhitespace(std::string_view(line).substr(0, line.find(';')));
  // Sixteen hex digits would overflow a signed 64-bit size.
  if (digits.empty() || digits.size() > 15) throw ECwUpstreamMalformed("a chunk size is malformed");
  std::int64_t size = 0;
  for (const char c : digits) {
    const int value = HexDigitValue(c);
    if (value < 0) throw ECwUpstreamMalformed("a chunk size is malformed");
    // For "1a" the loop gives 1 then 1 * 16 + 10 = 26.
    size = size * 16 + value;
  }
  chunkSizeDue_ = false;
  left_ = size;
  if (size == 0) {
    // The last chunk is followed by the trailer block up to its empty line, which is consumed so
    // the connection sits at the next answer.
    ReadTrailers();
    ended_ = true;
  }
}

// Trailer fields are read and dropped: what they say arrived too late for
// the head already sent.
void TCwUpstreamReader::ReadTrailers() {
  std::int64_t blockSize = 0;
  for (;;) {
    const std::string line = ReadLine();
    if (line.empty()) return;
    // Only the trailer's total size is bounded; the blank line that ends it is not counted.
    blockSize += static_cast<std::int64_t>(line.size()) + 2;
    if (blockSize > limits_.MaxHeaderBlockSize)
      throw ECwUpstreamMalformed("the answer's trailer is too large");
  }
}

}  // namespace cw
