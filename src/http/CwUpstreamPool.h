#pragma once

// The proxy's connections to its upstreams, kept between requests: a
// request leases one (an idle one of that upstream when there is one, else
// a new one) and gives it back for reuse when its answer ended by its
// framing. At most MaxPerUpstream connections to one upstream are open at
// once, leased or idle; a request that finds them all leased waits for one
// for at most the connect time. Close ends every connection, leased ones
// too, so that a stop does not wait on an upstream.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "http/CwUpstreamConnection.h"

namespace cw {

class TCwUpstreamPool;

// One upstream's connections in the pool.
struct TCwPooledUpstream {
  std::size_t open = 0;
  std::vector<std::unique_ptr<TCwUpstreamConnection>> idle;
};

class TCwUpstreamLease {
 public:
  TCwUpstreamLease() = default;
  TCwUpstreamLease(TCwUpstreamLease&& other) noexcept;
  TCwUpstreamLease& operator=(TCwUpstreamLease&& other) noexcept;
  ~TCwUpstreamLease();

  TCwUpstreamConnection& operator*() const { return *connection_; }
  TCwUpstreamConnection* operator->() const { return connection_.get(); }
  explicit operator bool() const { return connection_ != nullptr; }
  // It carried a request before: an upstream may have closed it meanwhile.
  bool Reused() const noexcept { return reused_; }
  // The answer ended by its framing: the connection goes back to the pool
  // when the lease ends, else it is closed.
  void Keep() noexcept { keep_ = true; }

 private:
  friend class TCwUpstreamPool;
  void Return() noexcept;

  TCwUpstreamPool* pool_ = nullptr;
  // The pool's entry for the upstream (entries stay while the pool does).
  TCwPooledUpstream* upstream_ = nullptr;
  std::unique_ptr<TCwUpstreamConnection> connection_;
  bool reused_ = false;
  bool keep_ = false;
};

class TCwUpstreamPool {
 public:
  static constexpr std::size_t MaxPerUpstream = 32;

  TCwUpstreamPool() = default;
  TCwUpstreamPool(const TCwUpstreamPool&) = delete;
  TCwUpstreamPool& operator=(const TCwUpstreamPool&) = delete;
  ~TCwUpstreamPool();

  void SetTimeouts(const TCwUpstreamTimeouts& value);
  TCwUpstreamTimeouts Timeouts() const;
  // Set while no request runs.
  void SetTls(TCwUpstreamTls tls);

  // A connection to the address; raises as TCwUpstreamConnection does,
  // and ECwUpstreamTimeout when every connection stays leased for the
  // connect time. freshOnly skips the idle ones. An idle one is first asked
  // whether the upstream closed it meanwhile (a call into the system),
  // unless the caller says it sends the request again on a fresh one when
  // no answer comes.
  TCwUpstreamLease Acquire(const TCwUpstreamAddress& address, bool freshOnly = false,
                           bool retriesUnanswered = false);
  // Open connections to the address, leased and idle.
  std::size_t OpenCount(const TCwUpstreamAddress& address) const;
  // Ends every connection, idle and leased (their waits end at once), and
  // lets new leases be made again.
  void Close();

 private:
  friend class TCwUpstreamLease;
  using Upstream = TCwPooledUpstream;
  // Connections serve one another's requests when scheme, host, port and
  // the certificate flag agree (the address is its own key, so that a
  // lookup copies no text).
  struct SameUpstream {
    bool operator()(const TCwUpstreamAddress& a, const TCwUpstreamAddress& b) const {
      return std::tie(a.Scheme, a.Host, a.Port, a.Insecure) <
             std::tie(b.Scheme, b.Host, b.Port, b.Insecure);
    }
  };
  void Return(Upstream& upstream, std::unique_ptr<TCwUpstreamConnection> connection,
              bool keep) noexcept;

  mutable std::mutex lock_;
  std::condition_variable returned_;
  TCwUpstreamTimeouts timeouts_;
  TCwUpstreamTls tls_;
  std::map<TCwUpstreamAddress, Upstream, SameUpstream> upstreams_;
  // Every leased connection, so that Close reaches it; in no order (a
  // vector keeps its room, where a set would allocate for every lease).
  std::vector<TCwUpstreamConnection*> leased_;
};

}  // namespace cw
