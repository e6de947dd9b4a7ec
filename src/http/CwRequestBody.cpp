#include "http/CwRequestBody.h"

#include <algorithm>

#include "http/CwHTTPRequestParser.h"
#include "support/CwResourceStrings.h"

namespace cw {

bool TCwRequestBody::ReadPiece(std::string& piece) {
  piece.clear();
  if (ended_) return false;
  const bool counted = framing_.BodyKind == TCwBodyFraming::Kind::Counted;
  if (framing_.BodyKind == TCwBodyFraming::Kind::None || (counted && read_ >= framing_.Length)) {
    ended_ = true;
    return false;
  }
  if (source_.Buffered().empty() && !source_.Receive()) {
    if (counted) throw ECwConnClosedGracefully();
    ended_ = true;
    return false;
  }
  const std::string_view buffered = source_.Buffered();
  std::size_t step = std::min(buffered.size(), PieceSize);
  if (counted)
    step = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(step), framing_.Length - read_));
  else if (read_ + static_cast<std::int64_t>(step) > maxSize_)
    throw ECwHTTPRequestRefused(413, msg::HTTPBodyTooLarge);
  piece.assign(buffered.substr(0, step));
  source_.Consume(step);
  read_ += static_cast<std::int64_t>(step);
  if (counted && read_ >= framing_.Length) ended_ = true;
  return true;
}

void TCwRequestBody::Drain() {
  std::string piece;
  while (ReadPiece(piece)) {
  }
}

}  // namespace cw
