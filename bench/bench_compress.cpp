// What each content coding costs through the server's encoder (written in
// 64 KiB pieces, as a file is read): the time to compress a body whole, the
// bytes that come out, and the most memory the library's state held.
//
//   BM_Level: every level on a real 1 MiB minified script. The levels in
//   http/CwContentEncoder.h come from this: the best ratio whose first
//   request stays under 50 ms.
//   BM_Window: at the chosen level, windows of 256 KiB to 8 MiB on the same
//   script unminified (3.3 MiB), where a window past 1 MiB could gain.
//
// The samples come from bench/fetch_sample (CW_COMPRESS_SAMPLES names
// another folder holding them); bench/compress_levels.py runs this and
// writes the tables to bench/results/.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>

#include "http/CwContentEncoder.h"

namespace {

using cw::TCwContentCoding;

// Counts what reaches it, as a socket would take it.
class CountingSink final : public cw::TCwByteSink {
 public:
  std::size_t Write(std::string_view bytes) override {
    count += bytes.size();
    return bytes.size();
  }
  std::int64_t SendFile(cw::TCwFileStream&, std::int64_t, std::int64_t) override { return 0; }
  void Flush() override {}

  std::size_t count = 0;
};

std::string ReadSample(const char* name) {
  const char* folder = std::getenv("CW_COMPRESS_SAMPLES");
  const std::string path =
      std::string(folder != nullptr ? folder : CW_SOURCE_DIR "/.cache/bench") + "/" + name;
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::string& MinifiedScript() {
  static const std::string sample = ReadSample("echarts-5.5.1.min.js");
  return sample;
}

const std::string& UnminifiedScript() {
  static const std::string sample = ReadSample("echarts-5.5.1.js");
  return sample;
}

void Compress(benchmark::State& state, TCwContentCoding coding, cw::TCwEncoderSettings settings,
              const std::string& sample) {
  if (sample.empty()) {
    state.SkipWithError("no sample: run bench/fetch_sample first");
    return;
  }
  constexpr std::size_t Piece = 64 * 1024;
  std::size_t out = 0;
  std::size_t peak = 0;
  for (auto _ : state) {
    // No limit: the table shows what each setting would need.
    cw::TCwContentEncoder encoder(coding, settings, std::numeric_limits<std::size_t>::max());
    CountingSink sink;
    for (std::size_t at = 0; at < sample.size(); at += Piece)
      encoder.Write(std::string_view(sample).substr(at, Piece), sink);
    encoder.Finish(sink);
    out = sink.count;
    peak = encoder.PeakMemory();
  }
  state.counters["in_bytes"] = static_cast<double>(sample.size());
  state.counters["out_bytes"] = static_cast<double>(out);
  state.counters["peak_memory"] = static_cast<double>(peak);
}

void BM_Level(benchmark::State& state, TCwContentCoding coding) {
  cw::TCwEncoderSettings settings = cw::DefaultEncoderSettings(coding);
  settings.Level = static_cast<int>(state.range(0));
  Compress(state, coding, settings, MinifiedScript());
}

void BM_Window(benchmark::State& state, TCwContentCoding coding) {
  cw::TCwEncoderSettings settings = cw::DefaultEncoderSettings(coding);
  settings.WindowLog = static_cast<int>(state.range(0));
  Compress(state, coding, settings, UnminifiedScript());
}

BENCHMARK_CAPTURE(BM_Level, br, TCwContentCoding::Brotli)
    ->DenseRange(1, 11)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Level, zstd, TCwContentCoding::Zstd)
    ->DenseRange(1, 19)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Level, gzip, TCwContentCoding::Gzip)
    ->DenseRange(1, 9)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Window, br, TCwContentCoding::Brotli)
    ->DenseRange(18, 23)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Window, zstd, TCwContentCoding::Zstd)
    ->DenseRange(18, 23)
    ->Unit(benchmark::kMillisecond);

}  // namespace
