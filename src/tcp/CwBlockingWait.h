#pragma once

// A turn about to wait on something slow (an upstream's answer) says so, so
// that the worker pool it runs on can start another worker when none is
// free; ready connections then need not wait for the slow one. Where the
// turn can leave its thread (it runs on a fiber), a wait for one socket is
// made in the pool's own set instead, and no thread waits at all. Off a
// worker's turn both do nothing.

#include <cstddef>
#include <cstdint>

#include "socket/CwSocketHandle.h"

namespace cw {

// How a wait without a thread ended.
enum class TCwSocketWait {
  // The socket is readable, or its peer closed it.
  Readable,
  TimedOut,
  // The server stops: the caller ends what it waited for.
  Ended,
  // No wait was made here: the caller waits on its thread as before.
  NotHere
};

class TCwBlockingWaitHost {
 public:
  virtual ~TCwBlockingWaitHost() = default;
  virtual void TurnWillWait() noexcept = 0;
  // Waits for any of count sockets (one or two); ready names the one that
  // is readable. Drained: the one socket held no input at its last
  // receive, so only bytes that come later are to be waited for.
  virtual TCwSocketWait AwaitReadable(const TCwSocketPin* /*pins*/, std::size_t /*count*/,
                                      std::int32_t /*timeoutMs*/, std::size_t& /*ready*/,
                                      bool /*drained*/) noexcept {
    return TCwSocketWait::NotHere;
  }
};

void NoteBlockingWait() noexcept;
// Waits until the socket is readable, for at most timeoutMs, without
// holding the calling thread, when the turn can; NotHere otherwise. The
// caller may go on on another thread (see CwFiber.h for what that asks).
// Drained: the socket's last receive left nothing in it (a plain socket
// whose receive took less than it asked for); such a socket may stay in
// the pool's set between waits.
TCwSocketWait AwaitReadableWithoutThread(const TCwSocketPin& pin, std::int32_t timeoutMs,
                                         bool drained = false) noexcept;
// The same for whichever of two sockets is readable first (a relay's two
// ends); ready is 0 for the first, 1 for the second.
TCwSocketWait AwaitEitherReadableWithoutThread(const TCwSocketPin& first,
                                               const TCwSocketPin& second, std::int32_t timeoutMs,
                                               std::size_t& ready) noexcept;

// Sets the host of the calling thread's turns for the scope's life.
class TCwBlockingWaitScope {
 public:
  explicit TCwBlockingWaitScope(TCwBlockingWaitHost* host) noexcept;
  ~TCwBlockingWaitScope();
  TCwBlockingWaitScope(const TCwBlockingWaitScope&) = delete;
  TCwBlockingWaitScope& operator=(const TCwBlockingWaitScope&) = delete;

 private:
  TCwBlockingWaitHost* previous_;
};

}  // namespace cw
