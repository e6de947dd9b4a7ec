#pragma once

// A request's body left unread by the cycle for the handler that takes it
// (the proxy), read in pieces as it arrives so that it never sits whole in
// memory. The framing and the bound are the cycle's: a counted body cut
// short raises ECwConnClosedGracefully, a body read until the end is
// refused with 413 once it passes the bound. Whatever the handler leaves
// unread the cycle drains before the next request.

#include <cstdint>
#include <string>

#include "http/CwByteSource.h"
#include "http/CwRequestReader.h"

namespace cw {

class TCwRequestBody {
 public:
  static constexpr std::size_t PieceSize = 64 * 1024;

  TCwRequestBody(TCwByteSource& source, const TCwBodyFraming& framing,
                 std::int64_t maxSize) noexcept
      : source_(source), framing_(framing), maxSize_(maxSize) {}
  TCwRequestBody(const TCwRequestBody&) = delete;
  TCwRequestBody& operator=(const TCwRequestBody&) = delete;

  // The counted length; -1 for a body that runs to the end of the input.
  std::int64_t Length() const noexcept {
    return framing_.BodyKind == TCwBodyFraming::Kind::Counted ? framing_.Length : -1;
  }
  // The next piece (replaced), at most PieceSize bytes; false, with piece
  // empty, once the body has ended.
  bool ReadPiece(std::string& piece);
  // Reads the rest and drops it.
  void Drain();
  bool Ended() const noexcept { return ended_; }
  std::int64_t BytesRead() const noexcept { return read_; }

 private:
  TCwByteSource& source_;
  TCwBodyFraming framing_;
  std::int64_t maxSize_;
  std::int64_t read_ = 0;
  bool ended_ = false;
};

}  // namespace cw
