#include "window/StopSignals.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QWidget>
#include <cerrno>
#include <system_error>

namespace cw {

StopSignals::StopSignals(QWidget& window) : window_(window) {
  const sigset_t set = StopSignalSet();
  fd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "signalfd");
  notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, &StopSignals::Received);
}

StopSignals::~StopSignals() {
  notifier_.reset();
  ::close(fd_);
}

void StopSignals::Received() {
  signalfd_siginfo info{};
  // Several signals may be pending; each read takes one, and one close is
  // enough for all of them.
  while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
  }
  // An open dialog runs its own loop and would keep the program alive after
  // the window closed; it goes first, as if cancelled.
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* dialog = qobject_cast<QDialog*>(widget); dialog && dialog->isVisible())
      dialog->reject();
  window_.close();
}

}  // namespace cw
