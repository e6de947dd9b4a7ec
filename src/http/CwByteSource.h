#pragma once

// What the request reader reads from: received bytes held in a buffer that
// the reader looks at and consumes from the front, and a wait for more.
// Lines and bodies are found in the buffered view and taken in one go, so
// reading costs a few calls per receive, never one per byte. Bytes the
// reader does not consume stay buffered for whoever reads next (the server
// looks at them to choose how to close).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace cw {

// Who the bytes come from: what a request's log lines, its session binding
// and its scheme are decided by. A source without a connection behind it
// names whatever peer it was given.
struct TCwPeerIdentity {
  std::string Address;
  std::int32_t Port = 0;
  // The bytes arrived through TLS.
  bool Secure = false;
};

class TCwByteSource {
 public:
  TCwByteSource() = default;
  TCwByteSource(const TCwByteSource&) = delete;
  TCwByteSource& operator=(const TCwByteSource&) = delete;
  virtual ~TCwByteSource() = default;

  // The received bytes not yet consumed, oldest first; valid until the next
  // Consume or Receive.
  virtual std::string_view Buffered() const = 0;
  // Drops the first count bytes of Buffered, count never more than it holds.
  virtual void Consume(std::size_t count) = 0;
  // Waits until more bytes are buffered and returns true; returns false,
  // buffering nothing, once no more will come (the peer closed, or the
  // connection was closed from this side). A failure of the transport
  // raises (ECwSocketError) and leaves the buffered bytes as they were.
  virtual bool Receive() = 0;
  // True once bytes are buffered: at once when some already are, else
  // within timeoutMs (InfiniteTimeout: no limit). False when the time runs
  // out or no more will come; a failure of the transport raises.
  virtual bool AwaitInput(std::int32_t timeoutMs) = 0;

  // Reading a body of `expected` bytes (0: no known end) begins and ends;
  // a connection reports the progress to its work events.
  virtual void BeginBody(std::int64_t /*expected*/) {}
  virtual void EndBody() {}

  // A source whose bytes go on after the request as a tunnel's (an
  // HTTP/2 stream opened with CONNECT): a descriptor that polls readable
  // while Receive would not wait, for a relay to wait on it together with
  // its other side. -1 for a source that is no tunnel.
  virtual int TunnelDescriptor() const { return -1; }

  const TCwPeerIdentity& Peer() const noexcept { return peer_; }
  void SetPeer(TCwPeerIdentity peer) { peer_ = std::move(peer); }

 private:
  TCwPeerIdentity peer_;
};

}  // namespace cw
