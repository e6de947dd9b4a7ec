#include "http/CwUpstreamConnection.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "socket/CwLocalAddresses.h"
#include "socket/CwStack.h"
#include "socket/CwWinsock.h"
#include "tcp/CwBlockingWait.h"

namespace cw {

namespace {

bool IsIPv6(const std::string& ip) {
  return ip.find(':') != std::string::npos;
}

// The addresses to try, in order: an address as it is, a name as the
// resolver lists it. "localhost" has both loopbacks whatever the resolver
// says, since a development server may listen on either alone (some bind
// ::1 only).
std::vector<std::string> AddressesOf(const TCwUpstreamAddress& address) {
  const std::string host = UpstreamHostName(address);
  if (!CanonicalAddressText(host).empty()) return {host};
  std::vector<std::string> addresses;
  try {
    addresses = RequireSocketStack()->HostToAddresses(host);
  } catch (const ECwException&) {
    if (host != "localhost")
      throw ECwUpstreamUnreachable("the name " + address.Host + " does not resolve");
  }
  if (host == "localhost")
    for (const char* loopback : {"::1", "127.0.0.1"})
      if (std::find(addresses.begin(), addresses.end(), loopback) == addresses.end())
        addresses.emplace_back(loopback);
  return addresses;
}

enum class ConnectOutcome { Connected, Refused, TimedOut };

// One non-blocking connect, waited for up to waitMs.
ConnectOutcome ConnectOnce(TCwSocketHandle& handle, const std::string& ip, std::int32_t port,
                           std::int32_t waitMs) {
  const std::int32_t family = IsIPv6(ip) ? winsock::AfInet6 : winsock::AfInet;
  handle.OpenSocket(winsock::SockStream, 0, family);
  handle.SetRemoteIP(ip);
  handle.SetRemotePort(port);
  // A connect that blocks would wait as long as the system likes (minutes
  // for an address that drops packets); a non-blocking one waits here for
  // at most the connect time.
  handle.SetNonBlocking(true);
  std::shared_ptr<TCwStack> stack = RequireSocketStack();
  if (handle.ConnectToPeer(family) == 0) return ConnectOutcome::Connected;
  const std::int32_t error = stack->LastSocketError();
  if (error != winsock::WsaEInProgress && error != winsock::WsaEWouldBlock)
    return ConnectOutcome::Refused;
  const TCwSocketPin pin = handle.Pin();
  if (!pin) return ConnectOutcome::Refused;
  TCwSocketList writable{pin.Socket()};
  if (stack->SelectSockets(nullptr, &writable, nullptr, waitMs) != 1)
    return ConnectOutcome::TimedOut;
  // Writable also after a refusal: only a connected socket has a peer.
  try {
    std::int32_t peerFamily = 0;
    std::string peer;
    std::int32_t peerPort = 0;
    stack->PeerAddressOf(pin.Socket(), peerFamily, peer, peerPort);
  } catch (const ECwException&) {
    return ConnectOutcome::Refused;
  }
  return ConnectOutcome::Connected;
}

}  // namespace

std::string UpstreamHostName(const TCwUpstreamAddress& address) {
  const std::string& host = address.Host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

std::string TCwUpstreamAddress::Origin() const {
  return Scheme + "://" + Host + ":" + std::to_string(Port);
}

TCwUpstreamConnection::TCwUpstreamConnection(const TCwUpstreamAddress& address,
                                             const TCwUpstreamTimeouts& timeouts,
                                             const TCwUpstreamTls& tls)
    : idleMs_(timeouts.IdleMs) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeouts.ConnectMs);
  TCwSocketHandle& handle = connection_.SocketBinding();
  // Each address in turn, all within the one connect time: a refusal (a
  // server on the other loopback) moves on at once.
  ConnectOutcome outcome = ConnectOutcome::Refused;
  for (const std::string& ip : AddressesOf(address)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    outcome = ConnectOnce(handle, ip, address.Port, static_cast<std::int32_t>(left));
    if (outcome == ConnectOutcome::Connected) break;
  }
  if (outcome == ConnectOutcome::Refused)
    throw ECwUpstreamUnreachable("connection refused by " + address.Origin());
  if (outcome == ConnectOutcome::TimedOut)
    throw ECwUpstreamTimeout("no connection to " + address.Origin() + " within " +
                             std::to_string(timeouts.ConnectMs) + " ms");
  // The addresses the connection's log lines name; an IPv6 one is not
  // read back.
  if (!IsIPv6(handle.RemoteIP())) {
    handle.RefreshRemote();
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
  bool noted = false;
  // A receive may end with nothing while the connection is up (a TLS record
  // without data): it waits again for the rest of the time.
  while (connection_.IsConnected()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) throw TimedOut();
    // The upstream answers in its own time: where the turn can, it leaves
    // its thread meanwhile; else other clients are not kept waiting for it.
    if (!HasPendingInput()) {
      switch (AwaitReadableWithoutThread(connection_.SocketBinding().Pin(),
                                         static_cast<std::int32_t>(left),
                                         connection_.LastReceiveEmptied())) {
        case TCwSocketWait::Readable:
          // Read without asking again whether it would wait.
          if (connection_.ReceiveReady() > 0) return true;
          continue;
        case TCwSocketWait::TimedOut:
          throw TimedOut();
        case TCwSocketWait::Ended:
          Close();
          return false;
        case TCwSocketWait::NotHere:
          if (!noted) NoteBlockingWait();
          noted = true;
          break;
      }
    }
    if (connection_.ReceiveOnce(false, static_cast<std::int32_t>(left), true) > 0) return true;
  }
  return false;
}

ECwUpstreamTimeout TCwUpstreamConnection::TimedOut() const {
  return ECwUpstreamTimeout("the upstream sent nothing for " + std::to_string(idleMs_) + " ms");
}

bool TCwUpstreamConnection::HasPendingInput() const {
  const std::shared_ptr<TCwConnectionIntercept> intercept =
      connection_.InterceptEnabled() ? connection_.Intercept() : nullptr;
  return intercept && intercept->HasPendingInput();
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
