#!/usr/bin/env python3
"""The proxy beside nginx's proxy_pass (upstream connections kept), both in
front of one back-end: nginx serving a 1 KiB file. wrk with 32 clients
measures requests per second and latency through each, and straight from
the back-end; the added latency is a proxy's median less the back-end's.
Every figure is the median of three runs. Started by bench/run, which
installs what this needs.
"""

import datetime
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from serve_compare import (Server, bench_arguments, free_port, make_work_folder,  # noqa: E402
                           nginx_conf, write_table)

RUNS = 3
CLIENTS = 32
WRK_SECONDS = 5


def nginx_conf_kept(folder, body):
    return nginx_conf(folder, f"""
  access_log off;
  keepalive_timeout 15s;
  keepalive_requests 100000;
  {body}""")


def back_end(work, root):
    port = free_port()
    folder = tempfile.mkdtemp(prefix="backend-", dir=work)
    conf = nginx_conf_kept(folder, f"""
  server {{
    listen 127.0.0.1:{port} backlog=4096;
    root {root};
  }}""")
    return Server("back-end", ["nginx", "-c", conf, "-p", folder], port, work)


def nginx_proxy(work, upstream_port):
    port = free_port()
    folder = tempfile.mkdtemp(prefix="proxy-", dir=work)
    conf = nginx_conf_kept(folder, f"""
  upstream back {{
    server 127.0.0.1:{upstream_port};
    keepalive 32;
  }}
  server {{
    listen 127.0.0.1:{port} backlog=4096;
    location /api/ {{
      proxy_pass http://back/;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }}
  }}""")
    return Server("nginx proxy_pass", ["nginx", "-c", conf, "-p", folder], port, work)


def corvane_proxy(serve, work, root, upstream_port):
    port = free_port()
    argv = [serve, "--port", str(port), "--bind", "127.0.0.1", "--root", root, "--no-log",
            "--proxy", f"/api=http://127.0.0.1:{upstream_port}/"]
    return Server("corvane-serve --proxy", argv, port, work)


def milliseconds(text):
    value, unit = re.match(r"([\d.]+)(us|ms|s)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def run_wrk(server, path):
    """Requests per second, median and 99th percentile latency (ms), the
    server's CPU time per request (µs), and whether any request failed."""
    before_cpu = server.cpu_seconds()
    result = subprocess.run(["wrk", "-t", "2", "-c", str(CLIENTS), "-d", f"{WRK_SECONDS}s",
                             "--latency", f"http://127.0.0.1:{server.port}{path}"],
                            capture_output=True, text=True)
    cpu = server.cpu_seconds() - before_cpu
    out = result.stdout
    rps = re.search(r"^Requests/sec:\s+([\d.]+)", out, re.M)
    p50 = re.search(r"^\s+50%\s+(\S+)", out, re.M)
    p99 = re.search(r"^\s+99%\s+(\S+)", out, re.M)
    total = re.search(r"^\s*(\d+) requests in", out, re.M)
    failed = re.search(r"Non-2xx or 3xx responses|Socket errors", out) is not None
    if not (rps and p50 and p99 and total):
        raise RuntimeError("wrk said:\n" + out + result.stderr)
    per_request = cpu * 1e6 / int(total.group(1)) if int(total.group(1)) else float("nan")
    return (float(rps.group(1)), milliseconds(p50.group(1)), milliseconds(p99.group(1)),
            per_request, failed)


def main():
    args = bench_arguments()
    work = make_work_folder("cw-proxy-bench-")
    root = os.path.join(work, "root")
    os.makedirs(root)
    os.chmod(root, 0o755)
    with open(os.path.join(root, "1k.html"), "wb") as f:
        f.write((b"<p>corvane bench</p>\n" * 64)[:1024])
    os.chmod(os.path.join(root, "1k.html"), 0o644)
    started = time.monotonic()
    backend = back_end(work, root)
    servers = []
    try:
        backend.start()
        servers = [corvane_proxy(args.serve, work, root, backend.port),
                   nginx_proxy(work, backend.port)]
        for server in servers:
            server.start()
        figures = {"direct": [], **{server.name: [] for server in servers}}
        for _ in range(RUNS):
            figures["direct"].append(run_wrk(backend, "/1k.html"))
            for server in servers:
                figures[server.name].append(run_wrk(server, "/api/1k.html"))
    finally:
        for server in servers:
            server.stop()
        backend.stop()
        shutil.rmtree(work, ignore_errors=True)

    def median(name, index):
        return statistics.median(run[index] for run in figures[name])

    direct = median("direct", 1)
    ours, theirs = servers[0].name, servers[1].name
    lines = [
        f"# Proxy beside nginx proxy_pass, {datetime.datetime.utcnow():%Y-%m-%d %H:%M} UTC",
        "",
        f"Back-end: nginx serving a 1 KiB file on loopback. wrk, {CLIENTS} clients, 2 threads,"
        f" {WRK_SECONDS} s; medians of {RUNS} runs. nginx: one worker, upstream keepalive 32."
        f" Took {time.monotonic() - started:.0f} s.",
        "",
        "| figure | corvane-serve | nginx | ratio |",
        "|---|---|---|---|",
    ]
    for label, index in (("requests/s", 0), ("latency p50 (ms)", 1), ("latency p99 (ms)", 2),
                         ("server CPU per request (µs)", 3)):
        a, b = median(ours, index), median(theirs, index)
        lines.append(f"| {label} | {a:.3f} | {b:.3f} | {a / b:.2f} |")
    a, b = median(ours, 1) - direct, median(theirs, 1) - direct
    lines.append(f"| added latency p50 (ms) | {a:.3f} | {b:.3f} | "
                 f"{a / b if b > 0 else float('nan'):.2f} |")
    failed = [name for name, runs in figures.items() if any(run[4] for run in runs)]
    if failed:
        lines.append("")
        lines.append("Failed requests in: " + ", ".join(failed))
    write_table(args.results, "proxy", "\n".join(lines) + "\n")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
