#include "tcp/CwServerCore.h"

#include <algorithm>

#include "tcp/CwPeerThread.h"

namespace cw::detail {

TCwServerCore::Call::~Call() {
  if (core_ != nullptr) core_->LeaveServer();
}

TCwServerCore::Call TCwServerCore::EnterServer() {
  // Counted before the look, so that a close that came first is seen here,
  // and a close that comes later waits for this call.
  if ((gate_.fetch_add(1, std::memory_order_acq_rel) & GateClosed) != 0) {
    LeaveServer();
    return {};
  }
  return Call(this, server_);
}

void TCwServerCore::LeaveServer() noexcept {
  const std::uint64_t before = gate_.fetch_sub(1, std::memory_order_acq_rel);
  if (before == (GateClosed | 1)) {
    // The last call of a closed gate: under the lock, so that the close is
    // either before its look or inside its wait.
    std::scoped_lock guard(gateLock_);
    gateIdle_.notify_all();
  }
}

void TCwServerCore::CloseServer() {
  gate_.fetch_or(GateClosed, std::memory_order_acq_rel);
  std::unique_lock guard(gateLock_);
  gateIdle_.wait(guard, [&] { return gate_.load(std::memory_order_acquire) == GateClosed; });
}

void TCwServerCore::AddPeer(std::shared_ptr<TCwPeerThread> peer) {
  TCwPeerThread& added = *peer;
  bool stopping;
  {
    std::scoped_lock guard(peersLock_);
    peers_.push_back(std::move(peer));
    stopping = stopping_;
  }
  // The peer is not running yet, so its connection cannot leave under us;
  // closing it raises the connection's events, which run outside the lock.
  if (stopping && added.PeerConnection() != nullptr) added.PeerConnection()->DropConnection();
}

void TCwServerCore::RemovePeer(const TCwPeerThread& peer,
                               std::unique_ptr<TCwTCPServerConnection>& connection) {
  std::shared_ptr<TCwPeerThread> removed;
  std::unique_ptr<TCwTCPServerConnection> released;
  {
    std::unique_lock guard(peersLock_);
    // A stop may be closing this very connection from its own list.
    stopsDone_.wait(guard, [&] { return stopsClosing_ == 0; });
    released = std::move(connection);
    auto found = std::find_if(peers_.begin(), peers_.end(),
                              [&](const auto& live) { return live.get() == &peer; });
    if (found == peers_.end()) return;
    removed = std::move(*found);
    // Order does not matter to anyone: filling the hole from the back keeps
    // a crowd's departures from moving the whole list each time.
    *found = std::move(peers_.back());
    peers_.pop_back();
    ++departing_;
  }
  // Closing the socket takes calls into the system: not under the lock.
  released.reset();
  bool last;
  {
    std::scoped_lock guard(peersLock_);
    last = --departing_ == 0 && peers_.empty() && accepting_ == 0;
  }
  if (last) peersGone_.notify_all();
}

std::size_t TCwServerCore::PeerCount() const {
  std::scoped_lock guard(peersLock_);
  return peers_.size();
}

void TCwServerCore::StopPeers() {
  std::vector<TCwTCPServerConnection*> connections;
  {
    std::scoped_lock guard(peersLock_);
    stopping_ = true;
    listening_.clear();
    connections.reserve(peers_.size());
    for (const auto& peer : peers_)
      if (TCwTCPServerConnection* connection = peer->PeerConnection())
        connections.push_back(connection);
    ++stopsClosing_;
  }
  // Ends the pass also when an event handler raises, or departing peers
  // would wait for it for good.
  struct PassEnd {
    TCwServerCore& core;
    ~PassEnd() {
      {
        std::scoped_lock guard(core.peersLock_);
        --core.stopsClosing_;
      }
      core.stopsDone_.notify_all();
    }
  } passEnd{*this};
  // Outside the lock: closing raises the connections' events, and their
  // handlers may call back into the server.
  for (TCwTCPServerConnection* connection : connections) connection->DropConnection();
}

void TCwServerCore::AllowPeers(std::vector<TCwListeningSocket> listening) {
  std::scoped_lock guard(peersLock_);
  stopping_ = false;
  listening_ = std::move(listening);
}

std::vector<TCwListeningSocket> TCwServerCore::BeginAccept() {
  std::scoped_lock guard(peersLock_);
  if (stopping_ || listening_.empty()) return {};
  ++accepting_;
  return listening_;
}

void TCwServerCore::EndAccept() {
  bool last;
  {
    std::scoped_lock guard(peersLock_);
    last = --accepting_ == 0 && peers_.empty() && departing_ == 0;
  }
  if (last) peersGone_.notify_all();
}

bool TCwServerCore::WaitForNoPeers(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock guard(peersLock_);
  return peersGone_.wait_until(
      guard, deadline, [&] { return peers_.empty() && departing_ == 0 && accepting_ == 0; });
}

}  // namespace cw::detail
