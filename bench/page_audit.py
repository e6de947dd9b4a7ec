#!/usr/bin/env python3
"""Lighthouse's text-compression audit of pages served by corvane-serve,
without and with --compress: the sample site (web/), and a page loading
the 1 MiB sample script and a stylesheet, since the sample site's files
are all under the size worth compressing. Lighthouse comes from the npm
registry into .cache/bench/lighthouse (outside the tracked tree) and runs
the system's Chromium headless.

  bench/page_audit.py --serve build/release/bin/corvane-serve --results bench/results
"""

import argparse
import datetime
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compress_compare import SOURCE, fetch_sample, make_site  # noqa: E402
from serve_compare import free_port, make_work_folder, write_table  # noqa: E402

LIGHTHOUSE_VERSION = "12"
AUDIT = "uses-text-compression"
CHROME_FLAGS = "--headless --no-sandbox --disable-gpu --disable-dev-shm-usage --disable-quic"


def lighthouse():
    folder = os.path.join(SOURCE, ".cache", "bench", "lighthouse")
    program = os.path.join(folder, "node_modules", ".bin", "lighthouse")
    if not os.access(program, os.X_OK):
        os.makedirs(folder, exist_ok=True)
        subprocess.run(["npm", "install", "--prefix", folder, "--no-audit", "--no-fund",
                        f"lighthouse@{LIGHTHOUSE_VERSION}"], check=True, stdout=subprocess.DEVNULL)
    return program


def audit(program, serve, root, compress, work):
    """The audit's score, bytes to save, and the codings the log names."""
    port = free_port()
    log = os.path.join(work, f"serve-{port}.log")
    argv = [serve, "--port", str(port), "--bind", "127.0.0.1", "--root", root]
    with open(log, "wb") as out:
        server = subprocess.Popen(argv + (["--compress"] if compress else []), stdout=out,
                                  stderr=subprocess.STDOUT)
    try:
        report = os.path.join(work, f"report-{port}.json")
        subprocess.run([program, f"http://localhost:{port}/", f"--only-audits={AUDIT}",
                        "--output=json", f"--output-path={report}", "--quiet",
                        f"--chrome-flags={CHROME_FLAGS}"], check=True, timeout=300,
                       env={**os.environ, "CHROME_PATH": shutil.which("chromium")})
        with open(report) as f:
            result = json.load(f)["audits"][AUDIT]
    finally:
        server.terminate()
        server.wait(30)
    with open(log) as f:
        codings = sorted(set(re.findall(r" sent as (\w+)\)", f.read())))
    saving = result.get("details", {}).get("overallSavingsBytes", 0)
    return result["score"], saving, ", ".join(codings) or "none"


def largest(folder):
    return max(os.path.getsize(os.path.join(top, name))
               for top, _, names in os.walk(folder) for name in names)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--serve", required=True)
    parser.add_argument("--results", required=True)
    args = parser.parse_args()
    serve = os.path.abspath(args.serve)
    program = lighthouse()
    version = subprocess.run([program, "--version"], capture_output=True, text=True).stdout.strip()
    work = make_work_folder("cw-audit-")
    try:
        script_site = os.path.join(work, "site")
        make_site(script_site, fetch_sample())
        rows = []
        for name, root in (("sample site (web/)", os.path.join(SOURCE, "web")),
                           ("page with the 1 MiB sample script and a stylesheet", script_site)):
            for compress in (False, True):
                score, saving, codings = audit(program, serve, root, compress,
                                               tempfile.mkdtemp(dir=work))
                rows.append(f"| {name} | {'`--compress`' if compress else 'without'} | {score} | "
                            f"{saving:,} | {codings} |")
        lines = [f"# Lighthouse {version}: `{AUDIT}`, "
                 f"{datetime.datetime.utcnow():%Y-%m-%d %H:%M} UTC", "",
                 "corvane-serve on loopback, Lighthouse from the npm registry with the system's "
                 "Chromium headless. Score 1 passes; bytes to save are what Lighthouse reckons "
                 "compression would have saved; codings as the server's log names them.", "",
                 "| page | corvane-serve | score | bytes to save | codings sent |",
                 "|---|---|---:|---:|---|", *rows, "",
                 f"The sample site's largest file has {largest(SOURCE + '/web'):,} bytes, under "
                 "the 1 KiB below which nothing is compressed, so it gives the audit nothing "
                 "to flag either way."]
        write_table(args.results, "page-audit", "\n".join(lines) + "\n")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
