#!/usr/bin/env python3
"""Every level of brotli, zstd and gzip on a real 1 MiB minified script, and
windows of 256 KiB to 8 MiB at the chosen levels on the same script
unminified (bench/fetch_sample fetches both): bytes out, time to compress
through the server's encoder, and the memory its state took, as markdown
tables in bench/results/compress-<UTC time>.md. The chosen settings (the
constants in src/http/CwContentEncoder.h) are marked.

Times are medians of REPETITIONS runs. On a machine shared with other work
the wall time swells with the load, so the table gives the CPU time beside
it, and the load average at the start and at the end.

  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCW_BENCH=ON -DCW_TESTS=OFF
  cmake --build build/bench --target bench_compress
  bench/compress_levels.py --bench build/bench/bin/bench_compress --results bench/results
"""

import argparse
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_compare import write_table  # noqa: E402

REPETITIONS = 7
HERE = os.path.dirname(os.path.abspath(__file__))
NAME = re.compile(r"^BM_(Level|Window)/(\w+)/(\d+)_median$")
CONSTANTS = {
    "Level": {"br": "BrotliLevel", "zstd": "ZstdLevel", "gzip": "GzipLevel"},
    "Window": {"br": "BrotliWindowLog", "zstd": "ZstdWindowLog", "gzip": "GzipWindowLog"},
}


def chosen_settings():
    """The constants of src/http/CwContentEncoder.h, by sweep and coding."""
    with open(os.path.join(HERE, "..", "src", "http", "CwContentEncoder.h")) as f:
        header = f.read()
    chosen = {}
    for sweep, names in CONSTANTS.items():
        for coding, constant in names.items():
            found = re.search(rf"constexpr int {constant} = (\d+);", header)
            chosen[sweep, coding] = int(found.group(1)) if found else None
    return chosen


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bench", required=True, help="the bench_compress program")
    parser.add_argument("--results", default=os.path.join(HERE, "results"))
    args = parser.parse_args()

    samples = subprocess.run([os.path.join(HERE, "fetch_sample")], check=True, text=True,
                             stdout=subprocess.PIPE).stdout.strip()
    start_load = load()
    run = subprocess.run(
        [args.bench, f"--benchmark_repetitions={REPETITIONS}",
         "--benchmark_report_aggregates_only=true", "--benchmark_format=json"],
        check=True, text=True, stdout=subprocess.PIPE,
        env=dict(os.environ, CW_COMPRESS_SAMPLES=os.path.abspath(samples)))
    end_load = load()
    chosen = chosen_settings()

    rows = {"Level": [], "Window": []}
    for entry in json.loads(run.stdout)["benchmarks"]:
        found = NAME.match(entry["name"])
        if not found:
            continue
        sweep, coding, value = found.group(1), found.group(2), int(found.group(3))
        out, size = entry["out_bytes"], entry["in_bytes"]
        mark = " **chosen**" if chosen[sweep, coding] == value else ""
        shown = value if sweep == "Level" else f"{2**value // 1024:,} KiB"
        rows[sweep].append(f"| {coding} | {shown}{mark} | {out:,.0f} | {100 * out / size:.2f} % "
                           f"| {entry['real_time']:.1f} | {entry['cpu_time']:.1f} "
                           f"| {entry['peak_memory'] / 2**20:.2f} |")
    head = "| wall ms | CPU ms | state MiB |\n"
    rule = "|---|---:|---:|---:|---:|---:|---:|\n"
    table = (f"# Content codings through the server's encoder\n\n"
             f"In 64 KiB writes; median of {REPETITIONS} runs; load average {start_load} at the "
             f"start, {end_load} at the end, on {os.cpu_count()} cores. State: the most the "
             "library held at once.\n\n"
             "## Levels on echarts-5.5.1.min.js (1,030,855 bytes), default windows\n\n"
             "| coding | level | bytes out | of input " + head + rule
             + "\n".join(rows["Level"]) + "\n\n"
             "## Windows on echarts-5.5.1.js (3,365,973 bytes), chosen levels\n\n"
             "| coding | window | bytes out | of input " + head + rule
             + "\n".join(rows["Window"]) + "\n")
    write_table(args.results, "compress", table)


if __name__ == "__main__":
    main()
