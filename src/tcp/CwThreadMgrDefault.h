#pragma once

// The default thread manager keeps no pool: every connection gets a new
// thread, and a thread that returns itself is released when its body ends.

#include "tcp/CwThreadMgr.h"

namespace cw {

class TCwThreadMgrDefault : public TCwThreadMgr {
 public:
  std::shared_ptr<TCwThread> AcquireThread() override;
  // On the thread itself: forget it; its body's own reference releases it
  // when the body returns. From another thread: wait for its end first.
  void ReturnThread(TCwThread& thread) override;
};

}  // namespace cw
