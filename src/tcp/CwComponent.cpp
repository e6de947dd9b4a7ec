#include "tcp/CwComponent.h"

#include <string_view>

namespace cw {

namespace {

constexpr std::string_view StatusTexts[] = {
    "Resolving hostname %s.",  // StatusResolving
    "Connecting to %s.",       // StatusConnecting
    "Connected.",              // StatusConnected
    "Disconnecting from %s.",  // StatusDisconnecting
    "Not connected.",          // StatusDisconnected
    "%s",                      // StatusTextOnly
};

}  // namespace

TCwComponent::TCwComponent() {
  AcquireStackUser();
  stack_ = SocketStack();
}

TCwComponent::~TCwComponent() {
  ReleaseStackUser();
}

void TCwComponent::ReportStatus(TCwStatus status, std::initializer_list<FormatArg> args) {
  if (!OnStatus) return;
  OnStatus(*this, status, FormatText(StatusTexts[static_cast<int>(status)], args));
}

void TCwComponent::StartWork(TWorkMode mode, std::int64_t maximum) {
  WorkRecord& record = work_[static_cast<int>(mode)];
  if (++record.level != 1) return;
  record.maximum = maximum;
  record.count = 0;
  if (OnWorkBegin) OnWorkBegin(*this, mode, maximum);
}

void TCwComponent::ReportWork(TWorkMode mode, std::int64_t count) {
  WorkRecord& record = work_[static_cast<int>(mode)];
  if (record.level <= 0) return;
  record.count += count;
  if (OnWork) OnWork(*this, mode, record.count);
}

void TCwComponent::FinishWork(TWorkMode mode) {
  WorkRecord& record = work_[static_cast<int>(mode)];
  // The level drops before the handler runs: a handler that raises must not
  // leave the work open, or no work event would ever fire again.
  if (--record.level == 0 && OnWorkEnd) OnWorkEnd(*this, mode);
}

}  // namespace cw
