// The window's log view under a flood: 4 threads post lines as fast as they
// can while the GUI thread drains them into the view through the queued
// wake-up. Measures how long the view takes to show every line and the
// longest time the event loop was kept from other work (the operator's
// clicks wait that long at worst), with the view already holding its full
// 100,000 lines so that each batch also drops the oldest rows.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QListView>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "console/ConsoleModel.h"
#include "window/WebServerMain.h"

namespace {

void BM_LogViewFlood(benchmark::State& state) {
  const int threads = 4;
  const int linesEach = static_cast<int>(state.range(0)) / threads;
  cw::TfmWebServerMain window(std::make_unique<cw::ConsoleModel>());
  window.show();
  cw::ConsoleModel& model = window.Model();
  model.Log().SetLogEnabled(true);
  QListView& view = *window.findChild<QListView*>(QStringLiteral("lbLog"));
  const std::string line = "Command GET /images/picture-0001.png received from 127.0.0.1:54321";
  for (std::size_t i = 0; i < cw::ConsoleLog::MaxEntries; ++i) model.LogLine(line);
  window.DrainLog();

  const std::string last = "last line";
  double longestGapMs = 0;
  for (auto _ : state) {
    // A 1 ms timer runs at every pass of the event loop that finds it due;
    // the longest time between two of its runs is the longest the loop was
    // busy with something else.
    QElapsedTimer sinceTick;
    double gapMs = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
      gapMs = std::max(gapMs, static_cast<double>(sinceTick.nsecsElapsed()) / 1e6);
      sinceTick.restart();
    });
    QEventLoop loop;
    QAbstractItemModel& rows = *view.model();
    const QString lastText = QString::fromStdString(last);
    const auto arrived = QObject::connect(&rows, &QAbstractItemModel::rowsInserted, &loop, [&] {
      if (rows.index(rows.rowCount() - 1, 0).data().toString() == lastText) loop.quit();
    });
    std::atomic<int> running{threads};
    sinceTick.start();
    ticker.start(1);
    {
      std::vector<std::jthread> posters;
      for (int t = 0; t < threads; ++t)
        posters.emplace_back([&] {
          for (int i = 0; i < linesEach; ++i) model.LogLine(line);
          if (--running == 0) model.LogLine(last);
        });
      loop.exec();
    }
    QObject::disconnect(arrived);
    ticker.stop();
    longestGapMs = std::max(longestGapMs, gapMs);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["longest_loop_gap_ms"] = longestGapMs;
}
BENCHMARK(BM_LogViewFlood)->Arg(100000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM",
          qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
  QApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
