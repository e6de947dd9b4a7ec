#pragma once

// The server's byte sink: the connection's write path. Everything offered is
// sent before a call returns, so a block leaves in one send; a file region
// goes straight from the file to the socket (sendfile) on a plain
// connection and through the intercept, and so through TLS, on one with.
// An answer's head is held back for its body's first bytes: a small answer
// then costs the client one packet and one wake-up, not two.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/CwByteSink.h"
#include "tcp/CwTCPConnection.h"

namespace cw {

class TCwConnectionByteSink final : public TCwByteSink {
 public:
  explicit TCwConnectionByteSink(TCwTCPConnection& connection) noexcept : connection_(connection) {}

  std::size_t Write(std::string_view bytes) override;
  std::int64_t SendFile(TCwFileStream& file, std::int64_t offset, std::int64_t count) override;
  void Flush() override;
  void WriteHead(std::string_view head) override;

  TCwTCPConnection& Connection() const noexcept { return connection_; }

 private:
  // A body this small is read into the held head and leaves with it; a
  // larger one goes from the file after the head.
  static constexpr std::int64_t JoinedBodyLimit = 16 * 1024;

  void SendHeld();

  TCwTCPConnection& connection_;
  std::string held_;
};

}  // namespace cw
