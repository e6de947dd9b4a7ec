#pragma once

// The hook that lets a host keep its user interface alive while its main
// thread blocks in socket I/O. The engine calls GiveAntiFreezeChance after
// sends and between slices of a wait for input; it acts only on the main
// thread and only while an anti-freeze is registered. The system itself
// makes none, so the hook normally does nothing.

#include <atomic>
#include <cstdint>
#include <memory>

#include "tcp/CwBaseComponent.h"

namespace cw {

class TCwAntiFreezeBase : public TCwBaseComponent {
 public:
  // Registers itself in place of any earlier anti-freeze, on the main thread.
  TCwAntiFreezeBase();
  // Unregisters itself if it is still the registered one.
  ~TCwAntiFreezeBase() override;

  bool Active() const noexcept { return settings_->active.load(); }
  void SetActive(bool value) noexcept { settings_->active.store(value); }
  bool ApplicationHasPriority() const noexcept { return applicationHasPriority_; }
  void SetApplicationHasPriority(bool value) noexcept { applicationHasPriority_ = value; }
  std::int32_t IdleTimeOut() const noexcept { return settings_->idleTimeOut.load(); }
  void SetIdleTimeOut(std::int32_t value) noexcept { settings_->idleTimeOut.store(value); }
  bool OnlyWhenIdle() const noexcept { return onlyWhenIdle_; }
  void SetOnlyWhenIdle(bool value) noexcept { onlyWhenIdle_ = value; }

  // Lets the host process its pending user-interface work.
  virtual void ProcessPending() = 0;

  static void GiveAntiFreezeChance(bool idle, bool override);
  static TCwAntiFreezeBase* RegisteredAntiFreeze() noexcept;

 private:
  // Read by waits on any thread, so it lives as long as the longest wait.
  struct Settings {
    std::atomic<bool> active{true};
    std::atomic<std::int32_t> idleTimeOut{250};
  };
  class Pacer;

  std::shared_ptr<Settings> settings_ = std::make_shared<Settings>();
  bool applicationHasPriority_ = true;
  bool onlyWhenIdle_ = true;
};

}  // namespace cw
