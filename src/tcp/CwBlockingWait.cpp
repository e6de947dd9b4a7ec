#include "tcp/CwBlockingWait.h"

namespace cw {

namespace {
thread_local TCwBlockingWaitHost* currentHost = nullptr;
}

void NoteBlockingWait() noexcept {
  if (currentHost != nullptr) currentHost->TurnWillWait();
}

TCwBlockingWaitScope::TCwBlockingWaitScope(TCwBlockingWaitHost* host) noexcept
    : previous_(currentHost) {
  currentHost = host;
}

TCwBlockingWaitScope::~TCwBlockingWaitScope() {
  currentHost = previous_;
}

}  // namespace cw
