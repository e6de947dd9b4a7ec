/*
 * These two helpers repeat the sink's partial Write and SendFile until everything has gone.
 */
#include "http/CwByteSink.h"

#include "support/CwException.h"

namespace cw {

void TCwByteSink::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) bytes.remove_prefix(Write(bytes));
}

std::int64_t TCwByteSink::SendFileAll(TCwFileStream& file, std::int64_t offset,
                                      std::int64_t count) {
  for (std::int64_t left = count; left > 0;) {
    const std::int64_t sent = SendFile(file, offset, left);
    // A send of zero bytes means the file ended early; raising here ends a loop that would
    // otherwise never stop.
    if (sent <= 0) throw ECwNoDataToRead();
    offset += sent;
    left -= sent;
  }
  return count;
}

}  // namespace cw
