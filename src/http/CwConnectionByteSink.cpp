#include "http/CwConnectionByteSink.h"

namespace cw {

std::size_t TCwConnectionByteSink::Write(std::string_view bytes) {
  connection_.WriteText(bytes);
  return bytes.size();
}

std::int64_t TCwConnectionByteSink::SendFile(TCwFileStream& file, std::int64_t offset,
                                             std::int64_t count) {
  file.SetPosition(offset);
  return connection_.WriteFileStream(file, true, count);
}

void TCwConnectionByteSink::Flush() {
  if (connection_.WriteBufferingActive()) connection_.FlushWriteBuffering();
}

}  // namespace cw
