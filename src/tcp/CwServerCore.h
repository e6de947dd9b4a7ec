#pragma once

// What a server shares with its peer threads: the gate through which a peer
// reaches the server object, and the list of live peers that a stop closes
// and waits for.
//
// Lock order: the gate's lock and the list's lock are never held together,
// and no user code (server events, connection events) runs under either; a
// handler may ask for the peer count or stop the server.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "socket/CwSocketHandle.h"
#include "tcp/CwTCPServerConnection.h"

namespace cw {

class TCwTCPServer;
class TCwPeerThread;

namespace detail {

// A listening socket as a peer thread takes a connection from it: pinned,
// with the address it listens on.
struct TCwListeningSocket {
  TCwSocketPin Pin;
  std::string IP;
  std::int32_t Port = 0;
};

class TCwServerCore {
 public:
  explicit TCwServerCore(TCwTCPServer* server) : server_(server) {}

  // The server for the length of one call, or empty once it is going away.
  class Call {
   public:
    Call() = default;
    Call(Call&& other) noexcept
        : core_(std::exchange(other.core_, nullptr)), server_(other.server_) {}
    Call& operator=(Call&&) = delete;
    ~Call();
    explicit operator bool() const noexcept { return server_ != nullptr; }
    TCwTCPServer* operator->() const noexcept { return server_; }

   private:
    friend class TCwServerCore;
    Call(TCwServerCore* core, TCwTCPServer* server) : core_(core), server_(server) {}
    TCwServerCore* core_ = nullptr;
    TCwTCPServer* server_ = nullptr;
  };

  Call EnterServer();
  // Closes the gate and waits until no call is in progress.
  void CloseServer();

  // While the server stops, a peer added late has its connection closed at
  // once, as the stop closed the others. The peer must not be running yet.
  void AddPeer(std::shared_ptr<TCwPeerThread> peer);
  // Takes the peer off the list and releases its connection (taken from it
  // under the list's lock, once no stop is closing connections it listed),
  // then wakes a stop waiting for the last peer: the stop is over only once
  // no connection of a departed peer is left either, since a connection
  // holds the socket stack.
  void RemovePeer(const TCwPeerThread& peer, std::unique_ptr<TCwTCPServerConnection>& connection);
  std::size_t PeerCount() const;
  // Closes every live peer's connection, and those of peers added until
  // AllowPeers.
  void StopPeers();
  // Opens the list again; the listening sockets are those that peers may
  // take their next connection from themselves until the next stop.
  void AllowPeers(std::vector<TCwListeningSocket> listening);
  // A peer that takes its next connection itself: the listening sockets, or
  // none while the server stops. Every call that returned some is followed
  // by EndAccept (after AddPeer when a connection was taken), and a stop
  // waits for it, so no peer joins after the stop's wait.
  std::vector<TCwListeningSocket> BeginAccept();
  void EndAccept();
  // True when the list became empty before the deadline.
  bool WaitForNoPeers(std::chrono::steady_clock::time_point deadline);

 private:
  void LeaveServer() noexcept;

  // The calls in progress, and whether the gate is closed, in one word: a
  // call (several per connection) enters and leaves without a lock. The
  // lock and the condition are for the close's wait alone.
  static constexpr std::uint64_t GateClosed = std::uint64_t{1} << 63;
  std::atomic<std::uint64_t> gate_{0};
  std::mutex gateLock_;
  std::condition_variable gateIdle_;
  TCwTCPServer* const server_;

  mutable std::mutex peersLock_;
  std::condition_variable peersGone_;
  std::vector<std::shared_ptr<TCwPeerThread>> peers_;
  int departing_ = 0;  // peers off the list, still releasing their connection
  bool stopping_ = false;
  // Stops closing connections they listed, outside the lock: until they are
  // done, no departing peer may release its connection.
  int stopsClosing_ = 0;
  std::condition_variable stopsDone_;
  std::vector<TCwListeningSocket> listening_;
  int accepting_ = 0;  // peers between BeginAccept and EndAccept
};

}  // namespace detail

}  // namespace cw
