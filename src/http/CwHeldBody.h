#pragma once

// The body of an answer that has no end of its own and writes when its
// source has news (the live-reload event stream), handed to a sink that
// can carry it without a thread: an HTTP/2 stream, which waits among the
// connection's other streams until the body wakes it.

#include <functional>
#include <optional>
#include <string>

namespace cw {

class TCwHeldBody {
 public:
  TCwHeldBody() = default;
  TCwHeldBody(const TCwHeldBody&) = delete;
  TCwHeldBody& operator=(const TCwHeldBody&) = delete;
  virtual ~TCwHeldBody() = default;

  // Once, as the sink takes the body. wake may be called from any thread,
  // any number of times, also after the answer ended (it does nothing).
  virtual void Held(std::function<void()> wake) = 0;
  // The bytes to send now: empty when there is no news; none once the body
  // has ended. Must not wait.
  virtual std::optional<std::string> Next() = 0;
};

}  // namespace cw
