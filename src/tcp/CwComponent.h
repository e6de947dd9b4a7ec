#pragma once

// The base of the engine components (servers and connections): each keeps
// the process-wide socket stack alive while it exists, reports status texts,
// and reports progress through the work events.

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "socket/CwStack.h"
#include "support/CwFormat.h"
#include "tcp/CwBaseComponent.h"

namespace cw {

enum class TCwStatus {
  StatusResolving,
  StatusConnecting,
  StatusConnected,
  StatusDisconnecting,
  StatusDisconnected,
  StatusTextOnly
};

enum class TWorkMode { WorkReading, WorkWriting };

class TCwComponent;

using TCwStatusEvent = std::function<void(TCwComponent& axSender, TCwStatus axStatus,
                                          const std::string& asStatusText)>;
// Work counts are 64-bit so that files of 2 GiB and more report correctly.
using TWorkEvent =
    std::function<void(TCwComponent& Sender, TWorkMode AWorkMode, std::int64_t AWorkCount)>;
using TWorkBeginEvent =
    std::function<void(TCwComponent& Sender, TWorkMode AWorkMode, std::int64_t AWorkCountMax)>;
using TWorkEndEvent = std::function<void(TCwComponent& Sender, TWorkMode AWorkMode)>;

class TCwComponent : public TCwBaseComponent {
 public:
  // Makes the socket stack if there is none (its failure leaves this
  // constructor, the user count unchanged), then counts one more user.
  TCwComponent();
  ~TCwComponent() override;

  TCwStatusEvent OnStatus;
  TWorkEvent OnWork;
  TWorkBeginEvent OnWorkBegin;
  TWorkEndEvent OnWorkEnd;

  // Formats the status's text with the arguments and raises OnStatus; does
  // nothing (formats nothing) without a handler.
  void ReportStatus(TCwStatus status, std::initializer_list<FormatArg> args = {});

  // Nested pairs give one begin and one end; reports outside a pair are
  // dropped; handlers see the running total.
  virtual void StartWork(TWorkMode mode, std::int64_t maximum);
  virtual void ReportWork(TWorkMode mode, std::int64_t count);
  virtual void FinishWork(TWorkMode mode);

 protected:
  // The stack this component counts as a user of; held so that it outlives
  // the component's last socket call even on a late thread.
  TCwStack& Stack() const { return *stack_; }

 private:
  struct WorkRecord {
    std::int64_t count = 0;
    std::int64_t maximum = 0;
    std::int32_t level = 0;
  };

  std::shared_ptr<TCwStack> stack_;
  std::array<WorkRecord, 2> work_{};
};

// One piece of work for the work events: StartWork now, FinishWork when the
// scope ends, however it ends. A handler's failure in FinishWork goes on as
// the scope's own failure, unless another failure is already on its way.
class TCwWorkScope {
 public:
  TCwWorkScope(TCwComponent& component, TWorkMode mode, std::int64_t maximum)
      : component_(component), mode_(mode), failuresBefore_(std::uncaught_exceptions()) {
    component_.StartWork(mode_, maximum);
  }
  ~TCwWorkScope() noexcept(false) {
    if (std::uncaught_exceptions() == failuresBefore_) {
      component_.FinishWork(mode_);
      return;
    }
    try {
      component_.FinishWork(mode_);
    } catch (...) {
      // The failure that ends the work is the one to report.
    }
  }
  TCwWorkScope(const TCwWorkScope&) = delete;
  TCwWorkScope& operator=(const TCwWorkScope&) = delete;

 private:
  TCwComponent& component_;
  TWorkMode mode_;
  int failuresBefore_;
};

}  // namespace cw
