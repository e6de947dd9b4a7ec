#include "tcp/CwAntiFreezeBase.h"

#include "socket/CwSocketHandle.h"
#include "support/CwGlobal.h"

namespace cw {

namespace {
std::atomic<TCwAntiFreezeBase*> registered{nullptr};
}

// Cuts socket waits into slices of IdleTimeOut while the anti-freeze is
// active, giving the main thread its chance after each slice.
class TCwAntiFreezeBase::Pacer : public TCwWaitPacer {
 public:
  explicit Pacer(std::shared_ptr<Settings> settings) : settings_(std::move(settings)) {}
  std::int32_t WaitSliceMs() override {
    return settings_->active.load() ? settings_->idleTimeOut.load() : 0;
  }
  void AfterWaitSlice(bool idle) override { GiveAntiFreezeChance(idle, false); }

 private:
  std::shared_ptr<Settings> settings_;
};

TCwAntiFreezeBase::TCwAntiFreezeBase() {
  registered.store(this);
  SetWaitPacer(std::make_shared<Pacer>(settings_));
}

TCwAntiFreezeBase::~TCwAntiFreezeBase() {
  TCwAntiFreezeBase* self = this;
  if (registered.compare_exchange_strong(self, nullptr)) SetWaitPacer(nullptr);
}

TCwAntiFreezeBase* TCwAntiFreezeBase::RegisteredAntiFreeze() noexcept {
  return registered.load();
}

void TCwAntiFreezeBase::GiveAntiFreezeChance(bool idle, bool override) {
  // Checked first: the anti-freeze is made and released on the main thread,
  // so only there may it be dereferenced.
  if (!IsMainThread()) return;
  TCwAntiFreezeBase* antiFreeze = registered.load();
  if (antiFreeze == nullptr || !antiFreeze->Active()) return;
  if (idle || !antiFreeze->OnlyWhenIdle() || override) antiFreeze->ProcessPending();
}

}  // namespace cw
