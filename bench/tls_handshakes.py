#!/usr/bin/env python3
"""TLS handshakes per second: corvane-serve --ssl beside nginx, same certificate.

openssl s_time makes one connection after another: "full" makes a new
session each time, "resumed" offers the first connection's session again.
Every figure is the median of three runs, the servers taking turns within
each run; requests per server CPU-second are handshakes divided by the
server's CPU time over the run. Started by bench/run.
"""

import datetime
import os
import re
import shutil
import statistics
import subprocess
import tempfile

from serve_compare import (Server, bench_arguments, free_port, make_test_cert, make_work_folder,
                           nginx_server, nginx_tls_lines, write_table)

RUNS = 3
SECONDS = 5
# s_time makes no use of the tickets a TLS 1.3 server sends after the
# handshake, so it cannot resume a TLS 1.3 session: resumption is measured
# with TLS 1.2's session ids.
CASES = (("TLS 1.3 full", "-new", "-tls1_3"), ("TLS 1.2 full", "-new", "-tls1_2"),
         ("TLS 1.2 resumed", "-reuse", "-tls1_2"))


def corvane(serve, work, cert_folder, root):
    port = free_port()
    argv = [serve, "--port", str(port), "--bind", "127.0.0.1", "--root", root, "--no-log",
            "--ssl", "--cert-folder", cert_folder]
    return Server("corvane-serve", argv, port, work)


def nginx(work, cert_folder, root):
    folder = tempfile.mkdtemp(prefix="nginx-", dir=work)
    # A session cache, so that resumption by id works as well as by ticket.
    lines = nginx_tls_lines(cert_folder, "\n    ssl_session_cache shared:SSL:1m;"
                                         "\n    ssl_protocols TLSv1.2 TLSv1.3;")
    return nginx_server(folder, free_port(), root, work, tls=lines)


def s_time(server, mode_flag, version_flag):
    """Handshakes per second and per server CPU-second of one s_time run."""
    before = server.cpu_seconds()
    result = subprocess.run(
        ["openssl", "s_time", "-connect", f"127.0.0.1:{server.port}", mode_flag, version_flag,
         "-time", str(SECONDS)],
        capture_output=True, text=True, stdin=subprocess.DEVNULL)
    used = server.cpu_seconds() - before
    found = re.search(r"(\d+) connections in ([\d.]+)s", result.stdout)
    if not found:
        return float("nan"), float("nan")
    count, elapsed = int(found.group(1)), float(found.group(2))
    if elapsed <= 0:
        return float("nan"), float("nan")
    return count / elapsed, count / used if used > 0 else float("nan")


def main():
    args = bench_arguments()
    serve = args.serve
    work = make_work_folder("cw-tls-")
    try:
        root = os.path.join(work, "root")
        os.makedirs(root, mode=0o755)
        with open(os.path.join(root, "index.html"), "w") as f:
            f.write("<p>tls bench</p>\n")
        os.chmod(os.path.join(root, "index.html"), 0o644)
        cert_folder = os.path.join(work, "Cert")
        make_test_cert(cert_folder)
        servers = [corvane(serve, work, cert_folder, root), nginx(work, cert_folder, root)]
        samples = {}
        for server in servers:
            server.start()
        try:
            for _ in range(RUNS):
                for case, mode_flag, version_flag in CASES:
                    for server in servers:
                        rate, per_cpu = s_time(server, mode_flag, version_flag)
                        samples.setdefault((case, server.name), []).append((rate, per_cpu))
        finally:
            for server in servers:
                server.stop()

        def median(key, index):
            return statistics.median(sample[index] for sample in samples[key])

        lines = [
            f"# TLS handshakes beside nginx, {datetime.datetime.utcnow():%Y-%m-%d %H:%M} UTC",
            "",
            f"openssl s_time on loopback, one connection at a time for {SECONDS} s, median of"
            f" {RUNS} runs; the same EC P-256 certificate; nginx: one worker, with a session"
            " cache.",
            "",
            "| figure | corvane-serve | nginx | ratio |",
            "|---|---:|---:|---:|",
        ]
        for case, _, _ in CASES:
            for index, what in ((0, "handshakes/s"), (1, "handshakes per server CPU-s")):
                ours = median((case, "corvane-serve"), index)
                theirs = median((case, "nginx"), index)
                ratio = f"{ours / theirs:.2f}×" if theirs == theirs and theirs else ""
                lines.append(f"| {case}: {what} | {ours:,.0f} | {theirs:,.0f} | {ratio} |")
        write_table(args.results, "tls", "\n".join(lines) + "\n")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
