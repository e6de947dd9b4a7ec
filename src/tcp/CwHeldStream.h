#pragma once

// A long-lived exchange that a parked connection carries after its request:
// an event stream, an HTTP/2 session (from its first turn), later a relayed
// stream. The engine holds the connection without a thread; the stream is
// resumed on a pool worker when its source has something (it called its
// wake), when the client sent bytes or closed (readable), or when its
// interval passed (a heartbeat), and each time reads what is there and
// writes what it has.

#include <chrono>
#include <functional>

namespace cw {

class TCwTCPConnection;

class TCwHeldStream {
 public:
  TCwHeldStream() = default;
  TCwHeldStream(const TCwHeldStream&) = delete;
  TCwHeldStream& operator=(const TCwHeldStream&) = delete;
  virtual ~TCwHeldStream() = default;

  // Once, as the engine takes the connection over. wake may be called from
  // any thread, any number of times, also while a resume runs (it then
  // brings one more) and after the connection ended (it does nothing).
  virtual void Held(std::function<void()> wake) = 0;
  // On a worker; false ends the connection. A resume must not wait for the
  // client: it takes only input already there.
  virtual bool Resume(TCwTCPConnection& connection, bool readable) = 0;
  // The longest time between resumes; negative: none.
  virtual std::chrono::milliseconds Interval() const = 0;
};

}  // namespace cw
