#include "http/CwConnectionByteSource.h"

#include <cstdint>

namespace cw {

std::string_view TCwConnectionByteSource::Buffered() const {
  return connection_.InputBuffer().View();
}

void TCwConnectionByteSource::Consume(std::size_t count) {
  connection_.DiscardFromBuffer(static_cast<std::int64_t>(count));
}

bool TCwConnectionByteSource::Receive() {
  // A paced wait whose select failed ends without input while the
  // connection is still up; only a close ends the input.
  while (connection_.IsConnected()) {
    if (connection_.ReceiveOnce(false, InfiniteTimeout, true) > 0) return true;
  }
  return false;
}

}  // namespace cw
