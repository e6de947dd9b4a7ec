#pragma once

// SIGINT and SIGTERM (Ctrl+C in a terminal, a desktop's logout) close the
// window as its close button does, so that an active server stops through
// the close query. The program blocks them first in main (BlockStopSignals,
// before the toolkit starts its own threads); they are read from a signal
// descriptor on the GUI thread.

#include <QObject>
#include <QSocketNotifier>
#include <memory>

#include "console/StopSignalSet.h"

class QWidget;

namespace cw {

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
