#!/usr/bin/env python3
"""A page of many files loaded by headless Chromium, cold cache, from
corvane-serve and from nginx in turn, over HTTP and HTTPS.

The page imports 300 ES modules (a chain of ten imports deep plus a wide
fan), shows 40 images and a stylesheet; its load event writes
performance.now() into the page, which Chromium prints with the DOM. Each
figure is the median of RUNS loads, the servers alternating load by load so
that a change in the machine's load meets both alike. Started by bench/run
after serve_compare.py, or by hand:

  bench/page_load.py --serve build/release/bin/corvane-serve --results bench/results
"""

import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_compare import (Server, bench_arguments, free_port, make_test_cert,  # noqa: E402
                           make_work_folder, nginx_server, nginx_tls_lines, write_table)

RUNS = 5
MODULES = 300
IMAGES = 40
LOAD = re.compile(r'data-load="([\d.]+)"')


def make_site(root):
    os.makedirs(os.path.join(root, "m"))
    os.makedirs(os.path.join(root, "img"))
    for i in range(MODULES):
        # Every tenth module starts a chain: the browser learns of the next
        # file only once it has the previous one, as in a real module graph.
        imports = f'import "./m{i + 1}.js";\n' if i % 10 != 9 and i + 1 < MODULES else ""
        with open(os.path.join(root, "m", f"m{i}.js"), "w") as f:
            f.write(f"{imports}export const v{i} = {i};\n" + "// padding\n" * 20)
    entry = "".join(f'import "./m/m{i}.js";\n' for i in range(0, MODULES, 10))
    with open(os.path.join(root, "main.js"), "w") as f:
        f.write(entry)
    png = bytes.fromhex(
        "89504e470d0a1a0a0000000d4948445200000001000000010806000000"
        "1f15c4890000000d49444154789c6360000002000154a24f5d00000000"
        "49454e44ae426082")
    for i in range(IMAGES):
        with open(os.path.join(root, "img", f"i{i}.png"), "wb") as f:
            f.write(png)
    with open(os.path.join(root, "site.css"), "w") as f:
        f.write("body { font-family: sans-serif; }\n" * 50)
    images = "".join(f'<img src="/img/i{i}.png" alt="">' for i in range(IMAGES))
    with open(os.path.join(root, "index.html"), "w") as f:
        f.write('<!doctype html><html><head><link rel="stylesheet" href="/site.css">'
                '<script type="module" src="/main.js"></script>'
                '<script>addEventListener("load", () => document.body.setAttribute('
                '"data-load", performance.now().toFixed(1)));</script></head>'
                f"<body>{images}</body></html>\n")


def load_ms(url):
    profile = tempfile.mkdtemp(prefix="cw-page-")
    try:
        completed = subprocess.run(
            ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
             "--no-first-run", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--disable-dev-shm-usage", "--ignore-certificate-errors",
             f"--user-data-dir={profile}", "--dump-dom", url],
            capture_output=True, text=True, timeout=120, env={**os.environ, "HOME": profile})
        found = LOAD.search(completed.stdout)
        return float(found.group(1)) if found else float("nan")
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def corvane(serve, root, work, tls, cert_folder):
    port = free_port()
    argv = [serve, "--port", str(port), "--bind", "127.0.0.1", "--root", root, "--no-log"]
    if tls:
        argv += ["--ssl", "--cert-folder", cert_folder]
    return Server("corvane-serve", argv, port, work)


def nginx(root, work, tls, cert_folder):
    folder = tempfile.mkdtemp(prefix="nginx-", dir=work)
    lines = nginx_tls_lines(cert_folder) if tls else ""
    return nginx_server(folder, free_port(), root, work, tls=lines)


def main():
    args = bench_arguments()
    serve = args.serve
    work = make_work_folder("cw-page-load-")
    try:
        root = os.path.join(work, "site")
        make_site(root)
        cert_folder = os.path.join(work, "Cert")
        make_test_cert(cert_folder)
        rows = []
        for tls in (False, True):
            scheme = "https" if tls else "http"
            servers = [corvane(serve, root, work, tls, cert_folder),
                       nginx(root, work, tls, cert_folder)]
            times = {server.name: [] for server in servers}
            for server in servers:
                server.start()
            try:
                for _ in range(RUNS):
                    for server in servers:
                        times[server.name].append(
                            load_ms(f"{scheme}://localhost:{server.port}/index.html"))
            finally:
                for server in servers:
                    server.stop()
            ours = statistics.median(times["corvane-serve"])
            theirs = statistics.median(times["nginx"])
            rows.append(f"| {scheme}: load event, ms | {ours:,.0f} | {theirs:,.0f} | "
                        f"{ours / theirs:.2f}× |")
        lines = [f"Headless Chromium, cold cache, a page of {MODULES} ES modules, {IMAGES} "
                 f"images and a stylesheet; median of {RUNS} loads, servers alternating.", "",
                 "| figure | corvane-serve | nginx | ratio |", "|---|---:|---:|---:|", *rows]
        write_table(args.results, "page-load", "\n".join(lines) + "\n")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
