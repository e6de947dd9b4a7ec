#pragma once

// The server's byte source: the connection's own input buffer, filled by its
// receives. Consumed bytes are reported to the connection's work events,
// as taking them from the buffer always has been.

#include <cstddef>
#include <string_view>

#include "http/CwByteSource.h"
#include "tcp/CwTCPConnection.h"

namespace cw {

class TCwConnectionByteSource final : public TCwByteSource {
 public:
  // The peer is the connection's remote end, secure with an intercept (TLS)
  // in its path.
  explicit TCwConnectionByteSource(TCwTCPConnection& connection);

  std::string_view Buffered() const override;
  void Consume(std::size_t count) override;
  bool Receive() override;
  bool AwaitInput(std::int32_t timeoutMs) override;
  void BeginBody(std::int64_t expected) override;
  void EndBody() override;

 private:
  TCwTCPConnection& connection_;
};

}  // namespace cw
