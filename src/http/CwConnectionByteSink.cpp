#include "http/CwConnectionByteSink.h"

#include <unistd.h>

#include <utility>

namespace cw {

void TCwConnectionByteSink::WriteHead(std::string_view head) {
  // Room for a body that will join the head, taken at once: growing the
  // held head for the body would take memory again and copy the head.
  if (held_.empty()) held_.reserve(head.size() + JoinedBodyLimit);
  held_.append(head);
}

void TCwConnectionByteSink::SendHeld() {
  if (held_.empty()) return;
  // Cleared before the send: a send that fails leaves nothing to send again.
  const std::string held = std::exchange(held_, {});
  connection_.WriteText(held);
}

std::size_t TCwConnectionByteSink::Write(std::string_view bytes) {
  if (!held_.empty() && static_cast<std::int64_t>(bytes.size()) <= JoinedBodyLimit) {
    held_.append(bytes);
    SendHeld();
    return bytes.size();
  }
  SendHeld();
  connection_.WriteText(bytes);
  return bytes.size();
}

std::int64_t TCwConnectionByteSink::SendFile(TCwFileStream& file, std::int64_t offset,
                                             std::int64_t count) {
  if (!held_.empty() && count <= JoinedBodyLimit) {
    const std::size_t headSize = held_.size();
    held_.resize(headSize + static_cast<std::size_t>(count));
    const ssize_t read = ::pread(file.Descriptor(), held_.data() + headSize,
                                 static_cast<std::size_t>(count), offset);
    if (read >= 0) {
      held_.resize(headSize + static_cast<std::size_t>(read));
      SendHeld();
      file.SetPosition(offset + read);
      return read;
    }
    // Not readable as a region (a stream that is no plain file): the usual way.
    held_.resize(headSize);
  }
  SendHeld();
  file.SetPosition(offset);
  return connection_.WriteFileStream(file, true, count);
}

void TCwConnectionByteSink::Flush() {
  SendHeld();
  if (connection_.WriteBufferingActive()) connection_.FlushWriteBuffering();
}

}  // namespace cw
