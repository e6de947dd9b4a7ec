#include "console/StopSignalSet.h"

#include <pthread.h>

namespace cw {

sigset_t StopSignalSet() noexcept {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

sigset_t BlockStopSignals() noexcept {
  const sigset_t set = StopSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

}  // namespace cw
