#pragma once

// One connection from the proxy to an upstream server: a TCP connection
// (through TLS for an https:// upstream) read as a byte source and written
// as a byte sink, so that the same readers and writers serve it as serve a
// client. Every wait is bounded: the connect by its time-out (raising
// ECwUpstreamTimeout), every receive by the idle time (the same). A
// refused connect or a name that does not resolve raises
// ECwUpstreamUnreachable.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/CwByteSink.h"
#include "http/CwByteSource.h"
#include "http/CwUpstreamReader.h"
#include "tcp/CwTCPConnection.h"

namespace cw {

// Where a proxy rule sends its requests.
struct TCwUpstreamAddress {
  // "http" or "https".
  std::string Scheme = "http";
  // A name or an address; an IPv6 address in brackets, as in a URL
  // ("[::1]").
  std::string Host;
  std::int32_t Port = 80;
  // An https:// upstream's certificate is not checked.
  bool Insecure = false;

  // "http://127.0.0.1:3000", as the log and the error page name it.
  std::string Origin() const;
  bool operator==(const TCwUpstreamAddress&) const = default;
};

// The host without the brackets of an IPv6 address: what is resolved,
// connected to and named in the TLS handshake.
std::string UpstreamHostName(const TCwUpstreamAddress& address);

struct TCwUpstreamTimeouts {
  std::int32_t ConnectMs = 10000;
  // Between two bytes of an answer, and before the first.
  std::int32_t IdleMs = 60000;
};

// Starts TLS over a connected connection to the address, checking the
// upstream's certificate unless the address says Insecure; raises when the
// handshake or the check fails. Given by whoever knows the TLS library.
using TCwUpstreamTls = std::function<void(TCwTCPConnection&, const TCwUpstreamAddress&)>;

class TCwUpstreamConnection final : public TCwByteSource, public TCwByteSink {
 public:
  // Connects at once; https:// needs tls, else it is unreachable.
  TCwUpstreamConnection(const TCwUpstreamAddress& address, const TCwUpstreamTimeouts& timeouts,
                        const TCwUpstreamTls& tls);
  ~TCwUpstreamConnection() override;

  std::string_view Buffered() const override;
  void Consume(std::size_t count) override;
  bool Receive() override;
  bool AwaitInput(std::int32_t timeoutMs) override;

  std::size_t Write(std::string_view bytes) override;
  std::int64_t SendFile(TCwFileStream& file, std::int64_t offset, std::int64_t count) override;
  void Flush() override {}

  TCwTCPConnection& Connection() noexcept { return connection_; }
  // Closes at once, from any thread: a wait on it ends (a relay's, a
  // receive's).
  void Close() noexcept;
  // Whether the upstream closed an idle connection meanwhile, or left
  // bytes nobody asked for: then it cannot carry another request.
  bool StillUsable();

 private:
  ECwUpstreamTimeout TimedOut() const;
  // Bytes read ahead inside TLS: the socket may stay silent while they wait.
  bool HasPendingInput() const;

  TCwTCPConnection connection_;
  std::int32_t idleMs_;
};

}  // namespace cw
