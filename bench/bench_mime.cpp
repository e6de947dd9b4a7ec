// MIME lookups sit on every request's path: a hit on the machine's own
// tables, and a miss that may trigger a refill of the sources.

#include <benchmark/benchmark.h>

#include "http/CwMimeTable.h"

namespace {

void BM_MimeHit(benchmark::State& state) {
  cw::TCwMimeTable table(true);
  for (auto _ : state) benchmark::DoNotOptimize(table.MediaTypeOf("/var/www/site/style.css"));
}
BENCHMARK(BM_MimeHit);

void BM_MimeMiss(benchmark::State& state) {
  cw::TCwMimeTable table(true);
  for (auto _ : state) benchmark::DoNotOptimize(table.MediaTypeOf("/var/www/site/data.zz9unknown"));
}
BENCHMARK(BM_MimeMiss);

void BM_MimeLoad(benchmark::State& state) {
  for (auto _ : state) {
    cw::TCwMimeTable table(true);
    benchmark::DoNotOptimize(table.MediaTypeOf("a.html"));
  }
}
BENCHMARK(BM_MimeLoad);

}  // namespace
