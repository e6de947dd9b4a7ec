#include "tcp/CwBlockingWait.h"

namespace cw {

namespace {
thread_local TCwBlockingWaitHost* currentHost = nullptr;

// Read in a call of its own: a caller that goes on on another thread must
// not keep the address of the first thread's copy.
[[gnu::noinline]] TCwBlockingWaitHost* CurrentHost() noexcept {
  return currentHost;
}
}  // namespace

void NoteBlockingWait() noexcept {
  if (TCwBlockingWaitHost* host = CurrentHost()) host->TurnWillWait();
}

TCwSocketWait AwaitReadableWithoutThread(const TCwSocketPin& pin, std::int32_t timeoutMs,
                                         bool drained) noexcept {
  TCwBlockingWaitHost* host = CurrentHost();
  if (host == nullptr) return TCwSocketWait::NotHere;
  std::size_t ready = 0;
  return host->AwaitReadable(&pin, 1, timeoutMs, ready, drained);
}

TCwSocketWait AwaitEitherReadableWithoutThread(const TCwSocketPin& first,
                                               const TCwSocketPin& second, std::int32_t timeoutMs,
                                               std::size_t& ready) noexcept {
  TCwBlockingWaitHost* host = CurrentHost();
  if (host == nullptr) return TCwSocketWait::NotHere;
  const TCwSocketPin pins[] = {first, second};
  return host->AwaitReadable(pins, 2, timeoutMs, ready, false);
}

TCwBlockingWaitScope::TCwBlockingWaitScope(TCwBlockingWaitHost* host) noexcept
    : previous_(CurrentHost()) {
  currentHost = host;
}

TCwBlockingWaitScope::~TCwBlockingWaitScope() {
  currentHost = previous_;
}

}  // namespace cw
