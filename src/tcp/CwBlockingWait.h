#pragma once

// A turn about to wait on something slow (an upstream's answer) says so, so
// that the worker pool it runs on can start another worker when none is
// free; ready connections then need not wait for the slow one. Off a
// worker's turn it does nothing.

namespace cw {

class TCwBlockingWaitHost {
 public:
  virtual ~TCwBlockingWaitHost() = default;
  virtual void TurnWillWait() noexcept = 0;
};

void NoteBlockingWait() noexcept;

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
