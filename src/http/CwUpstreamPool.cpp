/*
 * Leases connections to upstreams under one mutex that guards the per-upstream counts, the idle
 * lists, the leased list, the time-outs and the TLS starter. Acquire takes an idle connection or
 * reserves a slot under the lock, then connects outside it. A lease's destructor or move
 * assignment hands the connection back through Return, which files it as idle or drops it and
 * lowers the count, then wakes one waiting Acquire. Close empties the idle lists and closes leased
 * connections in place, leaving their leases to return them.
 */
#include "http/CwUpstreamPool.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace cw {

// The source is left without pool and connection, so its own destructor gives nothing back.
TCwUpstreamLease::TCwUpstreamLease(TCwUpstreamLease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      upstream_(std::exchange(other.upstream_, nullptr)),
      connection_(std::move(other.connection_)),
      reused_(other.reused_),
      keep_(other.keep_) {}

TCwUpstreamLease& TCwUpstreamLease::operator=(TCwUpstreamLease&& other) noexcept {
  if (this != &other) {
    // The connection this lease already holds goes back first, by its own keep flag, before the
    // other's is taken over.
    Return();
    pool_ = std::exchange(other.pool_, nullptr);
    upstream_ = std::exchange(other.upstream_, nullptr);
    connection_ = std::move(other.connection_);
    reused_ = other.reused_;
    keep_ = other.keep_;
  }
  return *this;
}

TCwUpstreamLease::~TCwUpstreamLease() {
  Return();
}

// Does nothing for an empty or moved-from lease; afterwards the lease holds nothing, so a later
// call does nothing either.
void TCwUpstreamLease::Return() noexcept {
  if (pool_ != nullptr && connection_) pool_->Return(*upstream_, std::move(connection_), keep_);
  pool_ = nullptr;
  connection_.reset();
  keep_ = false;
}

TCwUpstreamPool::~TCwUpstreamPool() {
  Close();
}

void TCwUpstreamPool::SetTimeouts(const TCwUpstreamTimeouts& value) {
  std::scoped_lock guard(lock_);
  timeouts_ = value;
}

TCwUpstreamTimeouts TCwUpstreamPool::Timeouts() const {
  std::scoped_lock guard(lock_);
  return timeouts_;
}

void TCwUpstreamPool::SetTls(TCwUpstreamTls tls) {
  std::scoped_lock guard(lock_);
  tls_ = std::move(tls);
}

TCwUpstreamLease TCwUpstreamPool::Acquire(const TCwUpstreamAddress& address, bool freshOnly,
                                          bool retriesUnanswered) {
  TCwUpstreamTimeouts timeouts;
  Upstream* entry = nullptr;
  TCwUpstreamTls tls;
  {
    std::unique_lock guard(lock_);
    timeouts = timeouts_;
    // One deadline covers the whole wait: with ConnectMs 10000, every wake-up and lost race
    // together still end it 10 s after the call.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeouts.ConnectMs);
    for (;;) {
      // The address is copied only when its entry is made.
      Upstream& upstream = upstreams_[address];
      entry = &upstream;
      // The newest idle connection, at the back, is tried first.
      while (!freshOnly && !upstream.idle.empty()) {
        std::unique_ptr<TCwUpstreamConnection> connection = std::move(upstream.idle.back());
        upstream.idle.pop_back();
        // One the upstream closed while it sat idle is dropped, not tried.
        if (retriesUnanswered ? connection->Connection().InputCount() > 0
                              : !connection->StillUsable()) {
          // A dropped idle connection frees its slot in the count.
          --upstream.open;
          continue;
        }
        TCwUpstreamLease lease;
        lease.pool_ = this;
        lease.upstream_ = entry;
        lease.reused_ = true;
        leased_.push_back(connection.get());
        lease.connection_ = std::move(connection);
        return lease;
      }
      // A fresh-only caller drops one idle connection per pass, so idle ones filling the limit
      // give way to it instead of making it wait.
      if (freshOnly && !upstream.idle.empty()) {
        upstream.idle.pop_back();
        --upstream.open;
      }
      // The slot is counted before the connect, so Acquires racing on other threads cannot
      // together pass MaxPerUpstream.
      if (upstream.open < MaxPerUpstream) {
        ++upstream.open;
        // Copied only for a new connection: a reused one has its TLS.
        tls = tls_;
        break;
      }
      if (returned_.wait_until(guard, deadline) == std::cv_status::timeout)
        throw ECwUpstreamTimeout("all " + std::to_string(MaxPerUpstream) + " connections to " +
                                 address.Origin() + " stayed busy");
    }
  }
  // The connect runs outside the lock: others may lease meanwhile.
  TCwUpstreamLease lease;
  try {
    // The lease gets its pool only after this succeeds, so a throwing connect leaves a lease whose
    // destructor returns nothing.
    auto connection = std::make_unique<TCwUpstreamConnection>(address, timeouts, tls);
    std::scoped_lock guard(lock_);
    leased_.push_back(connection.get());
    lease.connection_ = std::move(connection);
  } catch (...) {
    std::scoped_lock guard(lock_);
    // Gives back the slot reserved above and wakes one waiter, which may then connect itself;
    // entry stays valid because map nodes do not move.
    --entry->open;
    returned_.notify_one();
    throw;
  }
  lease.pool_ = this;
  lease.upstream_ = entry;
  return lease;
}

void TCwUpstreamPool::Return(Upstream& upstream, std::unique_ptr<TCwUpstreamConnection> connection,
                             bool keep) noexcept {
  std::unique_ptr<TCwUpstreamConnection> closing;
  {
    std::scoped_lock guard(lock_);
    // Removal swaps in the last element, which keeps leased_ in no order but needs no shifting.
    if (const auto found = std::find(leased_.begin(), leased_.end(), connection.get());
        found != leased_.end()) {
      *found = leased_.back();
      leased_.pop_back();
    }
    // A connection Close ended while leased is no longer counted.
    if (keep && connection->Connection().IsConnected()) {
      upstream.idle.push_back(std::move(connection));
    } else {
      closing = std::move(connection);
      // The count never goes below zero here.
      if (upstream.open > 0) --upstream.open;
    }
    // Each return wakes one Acquire waiting for a slot or an idle connection.
    returned_.notify_one();
  }
  // Closed outside the lock: a close may wait on the network.
}

std::size_t TCwUpstreamPool::OpenCount(const TCwUpstreamAddress& address) const {
  std::scoped_lock guard(lock_);
  const auto found = upstreams_.find(address);
  // An address never acquired counts 0, and the lookup makes no entry for it.
  return found == upstreams_.end() ? 0 : found->second.open;
}

void TCwUpstreamPool::Close() {
  // Idle connections are moved out under the lock and destroyed when this vector goes at the
  // return, outside it.
  std::vector<std::unique_ptr<TCwUpstreamConnection>> idle;
  {
    std::scoped_lock guard(lock_);
    for (auto& [address, upstream] : upstreams_) {
      // Only the idle ones leave the count; leased ones are subtracted when their leases return
      // them.
      upstream.open -= upstream.idle.size();
      for (auto& connection : upstream.idle) idle.push_back(std::move(connection));
      upstream.idle.clear();
    }
    // A leased connection stays its lease's; closing it ends the lease's
    // waits, and its return then drops it.
    for (TCwUpstreamConnection* connection : leased_) connection->Close();
  }
}

}  // namespace cw
