#pragma once

// SIGINT and SIGTERM (Ctrl+C in a terminal, a desktop's logout, a service
// manager's stop) stop the server as closing the window does, in the window
// program and the headless one alike. Both block them in every thread and
// read them from a signal descriptor, so no handler runs in signal context.

#include <signal.h>

namespace cw {

// The two stop signals.
sigset_t StopSignalSet() noexcept;

// Blocks the stop signals for the calling thread and every thread started
// after it, and returns them for the signal descriptor. Call it first, before
// any other thread starts: a thread started earlier keeps them unblocked and
// would end the process on the first one.
sigset_t BlockStopSignals() noexcept;

}  // namespace cw
