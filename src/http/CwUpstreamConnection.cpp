#include "http/CwUpstreamConnection.h"

#include <chrono>

#include "socket/CwStack.h"
#include "socket/CwWinsock.h"

namespace cw {

namespace {

bool IsDottedAddress(const std::string& host) {
  if (host.empty()) return false;
  for (const char c : host)
    if ((c < '0' || c > '9') && c != '.') return false;
  return true;
}

std::string AddressOf(const TCwUpstreamAddress& address) {
  if (IsDottedAddress(address.Host)) return address.Host;
  // The socket layer speaks IPv4: "localhost" is 127.0.0.1 here whatever
  // the resolver lists first.
  if (address.Host == "localhost") return "127.0.0.1";
  try {
    return RequireSocketStack()->HostToAddress(address.Host);
  } catch (const ECwException&) {
    throw ECwUpstreamUnreachable("the name " + address.Host + " does not resolve");
  }
}

}  // namespace

std::string TCwUpstreamAddress::Origin() const {
  return Scheme + "://" + Host + ":" + std::to_string(Port);
}

TCwUpstreamConnection::TCwUpstreamConnection(const TCwUpstreamAddress& address,
                                             const TCwUpstreamTimeouts& timeouts,
                                             const TCwUpstreamTls& tls)
    : idleMs_(timeouts.IdleMs) {
  const std::string ip = AddressOf(address);
  TCwSocketHandle& handle = connection_.SocketBinding();
  handle.OpenSocket(winsock::SockStream, 0);
  handle.SetRemoteIP(ip);
  handle.SetRemotePort(address.Port);
  // A connect that blocks would wait as long as the system likes (minutes
  // for an address that drops packets); a non-blocking one waits here for
  // at most the connect time.
  handle.SetNonBlocking(true);
  std::shared_ptr<TCwStack> stack = RequireSocketStack();
  if (handle.ConnectToPeer(winsock::AfInet) != 0) {
    const std::int32_t error = stack->LastSocketError();
    if (error != winsock::WsaEInProgress && error != winsock::WsaEWouldBlock)
      throw ECwUpstreamUnreachable("cannot connect to " + address.Origin());
    const TCwSocketPin pin = handle.Pin();
    if (!pin) throw ECwUpstreamUnreachable("cannot connect to " + address.Origin());
    TCwSocketList writable{pin.Socket()};
    if (stack->SelectSockets(nullptr, &writable, nullptr, timeouts.ConnectMs) != 1)
      throw ECwUpstreamTimeout("no connection to " + address.Origin() + " within " +
                               std::to_string(timeouts.ConnectMs) + " ms");
    // Writable also after a refusal: only a connected socket has a peer.
    try {
      handle.RefreshRemote();
      std::int32_t family = 0;
      std::string peer;
      std::int32_t port = 0;
      stack->PeerAddressOf(pin.Socket(), family, peer, port);
    } catch (const ECwException&) {
      throw ECwUpstreamUnreachable("connection refused by " + address.Origin());
    }
    handle.RefreshLocal();
  }
  handle.SetNonBlocking(false);
  // Requests leave as a head and a body; neither waits for the other.
  const std::int32_t on = 1;
  try {
    handle.SetOption(winsock::IpProtoTcp, winsock::TcpNoDelay, &on, sizeof on);
  } catch (const ECwException&) {
    // Only slower.
  }
  if (address.Scheme == "https") {
    if (!tls) throw ECwUpstreamUnreachable("no TLS for " + address.Origin());
    // The handshake reads and writes the blocking socket: an upstream that
    // takes the connection and says nothing must not hold it beyond the
    // connect time.
    const auto limit = static_cast<std::uint32_t>(timeouts.ConnectMs);
    const std::uint32_t none = 0;
    try {
      handle.SetOption(winsock::SolSocket, winsock::SoRcvTimeO, &limit, sizeof limit);
      handle.SetOption(winsock::SolSocket, winsock::SoSndTimeO, &limit, sizeof limit);
      tls(connection_, address);
      handle.SetOption(winsock::SolSocket, winsock::SoRcvTimeO, &none, sizeof none);
      handle.SetOption(winsock::SolSocket, winsock::SoSndTimeO, &none, sizeof none);
    } catch (const std::exception& error) {
      throw ECwUpstreamUnreachable("TLS with " + address.Origin() + " failed: " + error.what());
    }
  }
}

TCwUpstreamConnection::~TCwUpstreamConnection() {
  Close();
}

std::string_view TCwUpstreamConnection::Buffered() const {
  return connection_.InputBuffer().View();
}

void TCwUpstreamConnection::Consume(std::size_t count) {
  connection_.DiscardFromBuffer(static_cast<std::int64_t>(count));
}

bool TCwUpstreamConnection::Receive() {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(idleMs_);
  // A receive may end with nothing while the connection is up (a TLS record
  // without data): it waits again for the rest of the time.
  while (connection_.IsConnected()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
      throw ECwUpstreamTimeout("the upstream sent nothing for " + std::to_string(idleMs_) + " ms");
    if (connection_.ReceiveOnce(false, static_cast<std::int32_t>(left), true) > 0) return true;
  }
  return false;
}

bool TCwUpstreamConnection::AwaitInput(std::int32_t timeoutMs) {
  if (connection_.InputCount() > 0) return true;
  if (!connection_.IsConnected()) return false;
  return connection_.ReceiveOnce(false, timeoutMs, true) > 0;
}

std::size_t TCwUpstreamConnection::Write(std::string_view bytes) {
  connection_.WriteText(bytes);
  return bytes.size();
}

std::int64_t TCwUpstreamConnection::SendFile(TCwFileStream& file, std::int64_t offset,
                                             std::int64_t count) {
  file.SetPosition(offset);
  return connection_.WriteFileStream(file, false, count);
}

void TCwUpstreamConnection::Close() noexcept {
  try {
    connection_.DropConnection();
  } catch (...) {
    // Closing a connection that failed: nothing is left to report.
  }
}

bool TCwUpstreamConnection::StillUsable() {
  if (connection_.InputCount() > 0) return false;
  try {
    if (!connection_.IsConnected()) return false;
    // Readable while idle means the upstream closed (or sent what nobody
    // asked for): either way the connection is done.
    return !connection_.SocketBinding().WaitReadable(0);
  } catch (const ECwException&) {
    return false;
  }
}

}  // namespace cw
