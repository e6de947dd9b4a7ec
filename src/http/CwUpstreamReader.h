#pragma once

// Reads an upstream server's answer from a byte source, for the proxy: the
// status line and header block (bounded like a request's), then the body in
// pieces of at most PieceSize bytes, whether it is counted, chunked or runs
// to the close. A piece is handed on before the next is read, so a body of
// any size costs one piece of memory. An answer that breaks the framing
// raises ECwUpstreamMalformed; how long a wait for the next byte may take
// is the source's to decide (the upstream connection raises
// ECwUpstreamTimeout). Only what is returned is consumed.

#include <cstdint>
#include <string>
#include <string_view>

#include "http/CwByteSource.h"
#include "http/CwHeaderList.h"
#include "support/CwException.h"

namespace cw {

struct TCwUpstreamLimits {
  std::int32_t MaxLineLength = 8 * 1024;
  std::int32_t MaxHeaderLines = 100;
  std::int32_t MaxHeaderBlockSize = 64 * 1024;
};

struct TCwUpstreamHead {
  std::int32_t StatusCode = 0;
  std::string Reason;
  // "HTTP/1.1" or "HTTP/1.0".
  std::string Version;
  TCwHeaderList Headers;
};

class TCwUpstreamReader {
 public:
  static constexpr std::size_t PieceSize = 64 * 1024;

  enum class BodyKind { None, Counted, Chunked, UntilClose };

  TCwUpstreamReader(TCwByteSource& source, const TCwUpstreamLimits& limits) noexcept
      : source_(source), limits_(limits) {}

  // The next final answer's head: interim answers (100 Continue, 103) are
  // read past; 101 is final. Raises ECwConnClosedGracefully when the
  // source ends before the first byte of a head (a kept connection the
  // upstream had closed), ECwUpstreamMalformed when it ends later.
  TCwUpstreamHead ReadHead();
  // How the body of that answer to a request of that method is framed;
  // call before the first PeekPiece. A length and chunking together, or a
  // length that is no number, is malformed.
  void BeginBody(const TCwUpstreamHead& head, std::string_view method);
  BodyKind Kind() const noexcept { return kind_; }
  // The counted body's length; -1 for the other kinds.
  std::int64_t Length() const noexcept { return kind_ == BodyKind::Counted ? length_ : -1; }
  // The next piece of the body, as a view into the source's buffer (no
  // copy), not yet consumed: TakePiece consumes it, and the view is not
  // used after. False, with piece empty, once the body has ended.
  bool PeekPiece(std::string_view& piece);
  void TakePiece(std::size_t size);
  // The body ended by its framing, not by the close: the connection can
  // carry the next request, unless the head said otherwise.
  bool EndedByFraming() const noexcept { return ended_ && kind_ != BodyKind::UntilClose; }
  // Body bytes returned so far.
  std::int64_t BodyBytes() const noexcept { return bodyBytes_; }
  // Whether any byte of an answer has been consumed.
  bool Started() const noexcept { return started_; }

 private:
  // More bytes are buffered; false once the source has ended.
  bool MoreBytes();
  std::string ReadLine();
  bool PeekChunkedPiece(std::string_view& piece);
  void ReadChunkSize();
  void ReadTrailers();

  TCwByteSource& source_;
  TCwUpstreamLimits limits_;
  BodyKind kind_ = BodyKind::None;
  std::int64_t length_ = 0;
  // Bytes left of the counted body or of the current chunk.
  std::int64_t left_ = 0;
  // Inside a chunked body: the size line of the next chunk is due.
  bool chunkSizeDue_ = true;
  bool ended_ = false;
  bool started_ = false;
  std::int64_t bodyBytes_ = 0;
};

}  // namespace cw
