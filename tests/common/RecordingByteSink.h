#pragma once

// A byte sink that keeps what it is given: every byte, and the pieces each
// call took. It can take only a few bytes per call, as a socket under load
// does, which shows a writer that assumes one call sends everything; and it
// can fail on its Nth call as a reset connection does, which shows a writer
// that leaves things half done or goes on after a failure.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/CwByteSink.h"
#include "socket/CwStack.h"
#include "socket/CwWinsock.h"
#include "support/CwException.h"

namespace cw::test {

class RecordingByteSink final : public TCwByteSink {
 public:
  // Each call takes at most count bytes.
  RecordingByteSink& AcceptAtMost(std::size_t count) {
    acceptAtMost_ = std::max<std::size_t>(count, 1);
    return *this;
  }
  // Call number n (from 0; writes and file sends alike) fails.
  RecordingByteSink& FailOnCall(int n) {
    failOn_ = n;
    return *this;
  }

  std::size_t Write(std::string_view bytes) override {
    Fail();
    const std::size_t taken = std::min(bytes.size(), acceptAtMost_);
    Keep(bytes.substr(0, taken));
    return taken;
  }

  std::int64_t SendFile(TCwFileStream& file, std::int64_t offset, std::int64_t count) override {
    Fail();
    ++fileSends_;
    const std::size_t wanted =
        std::min(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)), acceptAtMost_);
    std::string piece(wanted, '\0');
    file.SetPosition(offset);
    const std::int64_t read = file.Read(piece.data(), static_cast<std::int64_t>(wanted));
    piece.resize(static_cast<std::size_t>(std::max<std::int64_t>(read, 0)));
    Keep(piece);
    return static_cast<std::int64_t>(piece.size());
  }

  void Flush() override { ++flushes_; }
  void CutShort() override { ++cutShort_; }

  const std::string& Bytes() const { return bytes_; }
  // What each successful call took, in order.
  const std::vector<std::string>& Pieces() const { return pieces_; }
  int Calls() const { return calls_; }
  int FileSends() const { return fileSends_; }
  int Flushes() const { return flushes_; }
  // How often an answer was said to have failed after its head.
  int CutShorts() const { return cutShort_; }

 private:
  void Fail() {
    if (calls_++ == failOn_)
      throw ECwSocketError(winsock::WsaEConnReset, SocketErrorText(winsock::WsaEConnReset));
  }
  void Keep(std::string_view piece) {
    bytes_ += piece;
    pieces_.emplace_back(piece);
  }

  int cutShort_ = 0;
  std::size_t acceptAtMost_ = std::numeric_limits<std::size_t>::max();
  std::optional<int> failOn_;
  std::string bytes_;
  std::vector<std::string> pieces_;
  int calls_ = 0;
  int fileSends_ = 0;
  int flushes_ = 0;
};

}  // namespace cw::test
