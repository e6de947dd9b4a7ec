#pragma once

// SIGINT and SIGTERM (Ctrl+C in a terminal, a desktop's logout) close the
// window as its close button does, so that an active server stops through
// the close query. The signals are blocked in every thread and read from a
// signal descriptor on the GUI thread: no handler runs in signal context.

#include <QObject>
#include <QSocketNotifier>
#include <memory>

class QWidget;

namespace cw {

// Blocks both signals for the calling thread and every thread started after
// it; call it first in main, before the toolkit starts its own threads.
void BlockStopSignals();

class StopSignals : public QObject {
  Q_OBJECT

 public:
  // Closes the window at each stop signal from now on.
  explicit StopSignals(QWidget& window);
  ~StopSignals() override;
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  void Received();

  QWidget& window_;
  int fd_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace cw
