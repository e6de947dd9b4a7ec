#!/usr/bin/env python3
"""HTTPS page loads and HTTP/2 throughput beside established servers.

Page load: the page of bench/page_load.py (300 ES modules, 40 images, a
stylesheet) in headless Chromium, cold cache (a fresh profile per load),
from corvane-serve (HTTP/2), nginx over HTTP/1.1, nginx over HTTP/2 and
Caddy (HTTP/2), on loopback and, when the two namespaces of
/work/shared/tools/slowlink are up (`slowlink up 10`: a 20 ms round
trip), over that link, servers in cw-srv and Chromium in cw-cli. The
browser trusts the test authority as a user's does after --trust-cert.
The servers run side by side and take turns load by load; each figure is
the median of RUNS loads. The page reports the protocols its files came
over, so a row that fell back to HTTP/1.1 shows it.

Throughput: h2load, 32 clients with 10 streams each, asking for a 1 KiB
file on loopback: requests per second and per second of the server's CPU
(user and system time of its processes, from /proc).

  bench/h2_compare.py --serve build/release/bin/corvane-serve --results bench/results
"""

import argparse
import datetime
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compress_compare import Link, LinkServer, slow_link_is_up  # noqa: E402
from page_load import IMAGES, MODULES, make_site  # noqa: E402
from serve_compare import (free_port, make_test_cert, make_work_folder, nginx_conf,  # noqa: E402
                           write_table)

RUNS = 5
H2LOAD_REQUESTS = 100000
H2LOAD_CLIENTS = 32
H2LOAD_STREAMS = 10
LOADED = re.compile(r'data-load="([\d.]+)" data-protocols="([^"]*)"')
FINISHED = re.compile(r"finished in ([\d.]+)m?s, ([\d.]+) req/s")
SUCCEEDED = re.compile(r"requests: \d+ total, \d+ started, \d+ done, (\d+) succeeded")
PAGE = "/h2.html"


def write_page(root):
    """page_load's page, which also says which protocols carried it."""
    images = "".join(f'<img src="/img/i{i}.png" alt="">' for i in range(IMAGES))
    with open(os.path.join(root, PAGE.lstrip("/")), "w") as f:
        f.write('<!doctype html><html><head><link rel="stylesheet" href="/site.css">'
                '<script type="module" src="/main.js"></script>'
                '<script>addEventListener("load", () => {'
                ' const entries = [...performance.getEntriesByType("navigation"),'
                ' ...performance.getEntriesByType("resource")];'
                ' const protocols = [...new Set(entries.map((e) => e.nextHopProtocol))].sort();'
                ' document.body.setAttribute("data-load", performance.now().toFixed(1));'
                ' document.body.setAttribute("data-protocols", protocols.join(" ")); });'
                f"</script></head><body>{images}</body></html>\n")
    with open(os.path.join(root, "1k.html"), "w") as f:
        f.write("<!doctype html>" + "x" * (1024 - len("<!doctype html>\n")) + "\n")


def trusting_home(serve, work, cert):
    """A HOME whose NSS database trusts the test authority."""
    home = os.path.join(work, "home")
    os.makedirs(home)
    env = {key: value for key, value in os.environ.items() if key != "XDG_DATA_HOME"}
    env["HOME"] = home
    subprocess.run([serve, "--trust-cert", "--cert-folder", cert], env=env, check=True,
                   capture_output=True, timeout=120)
    return home


def corvane(serve, root, work, link, cert):
    port = free_port()
    argv = [serve, "--port", str(port), "--bind", link.address, "--root", root, "--no-log",
            "--ssl", "--cert-folder", cert]
    return LinkServer("ours (h2)", argv, port, work, link, "https")


def nginx(root, work, link, cert, http2):
    folder = tempfile.mkdtemp(prefix="nginx-", dir=work)
    port = free_port()
    conf = nginx_conf(folder, f"""
  include /etc/nginx/mime.types;
  types {{ text/javascript js; }}
  sendfile on;
  access_log off;
  keepalive_timeout 15s;
  # h2load's clients send all their requests on one connection each.
  keepalive_requests 1000000;
  server {{
    listen {link.address}:{port} ssl{" http2" if http2 else ""};
    ssl_certificate {cert}/WSScert.pem;
    ssl_certificate_key {cert}/WSSkey.pem;
    root {root};
  }}""")
    name = "nginx (h2)" if http2 else "nginx (HTTP/1.1)"
    return LinkServer(name, ["nginx", "-c", conf, "-p", folder], port, work, link, "https")


def caddy(root, work, link, cert):
    folder = tempfile.mkdtemp(prefix="caddy-", dir=work)
    port = free_port()
    with open(os.path.join(folder, "Caddyfile"), "w") as f:
        f.write(f"""{{
  admin off
  auto_https off
  servers {{
    protocols h1 h2
  }}
}}
https://localhost:{port} {{
  bind {link.address}
  tls {cert}/WSScert.pem {cert}/WSSkey.pem
  root * {root}
  file_server
}}
""")
    env = {**os.environ, "HOME": folder, "XDG_DATA_HOME": folder, "XDG_CONFIG_HOME": folder}
    return LinkServer("caddy (h2)", ["caddy", "run", "--adapter", "caddyfile", "--config",
                                     f"{folder}/Caddyfile"], port, work, link, "https", env=env)


def load(link, server, home):
    """The load event's time from the start of navigation, and the
    protocols the page's files came over; not a number when it broke."""
    profile = tempfile.mkdtemp(prefix="cw-h2-page-")
    try:
        completed = subprocess.run(
            [*link.client_prefix, "chromium", "--headless", "--no-sandbox", "--disable-gpu",
             "--disable-quic", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
             f"--host-resolver-rules=MAP localhost {link.address}",
             f"--user-data-dir={profile}", "--dump-dom", server.url(PAGE)],
            capture_output=True, text=True, timeout=120, env={**os.environ, "HOME": home})
        found = LOADED.search(completed.stdout)
        if not found:
            return float("nan"), "broken"
        return float(found.group(1)), found.group(2)
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def h2load(server, requests):
    """Requests per second, server CPU seconds and the requests that
    succeeded, for the 1 KiB file."""
    target = [f"--connect-to={server.link.address}:{server.port}", server.url("/1k.html")]
    # The server's first connections (TLS context, caches) are not the run.
    subprocess.run(["h2load", "-n", "2000", "-c", "4", "-m", str(H2LOAD_STREAMS), *target],
                   capture_output=True, timeout=300, check=False)
    before = server.cpu_seconds()
    completed = subprocess.run(
        ["h2load", "-n", str(requests), "-c", str(H2LOAD_CLIENTS), "-m", str(H2LOAD_STREAMS),
         *target], capture_output=True, text=True, timeout=600, check=False)
    cpu = server.cpu_seconds() - before
    finished = FINISHED.search(completed.stdout)
    succeeded = SUCCEEDED.search(completed.stdout)
    rate = float(finished.group(2)) if finished else float("nan")
    return rate, cpu, int(succeeded.group(1)) if succeeded else 0


def make_servers(serve, root, work, link, cert):
    return [corvane(serve, root, work, link, cert), nginx(root, work, link, cert, False),
            nginx(root, work, link, cert, True), caddy(root, work, link, cert)]


def page_table(link, servers, home, runs):
    times = {server.name: [] for server in servers}
    protocols = {server.name: set() for server in servers}
    for _ in range(runs):
        for server in servers:
            ms, seen = load(link, server, home)
            times[server.name].append(ms)
            protocols[server.name].add(seen)
    medians = {name: statistics.median(values) for name, values in times.items()}
    baseline = medians["nginx (HTTP/1.1)"]
    names = [server.name for server in servers]
    return [f"### Page load, {link.name}", "",
            "| figure | " + " | ".join(names) + " |", "|---|" + "---:|" * len(names),
            "| load event, ms | " + " | ".join(f"{medians[n]:,.0f}" for n in names) + " |",
            "| time : nginx (HTTP/1.1) | " +
            " | ".join(f"{medians[n] / baseline:.2f}×" if baseline else "" for n in names) + " |",
            "| protocols seen | " +
            " | ".join(", ".join(sorted(protocols[n])) for n in names) + " |", ""]


def throughput_table(servers, requests):
    lines = [f"### h2load on loopback: 1 KiB file, {H2LOAD_CLIENTS} clients × "
             f"{H2LOAD_STREAMS} streams, {requests:,} requests", "",
             "| server | requests/s | server CPU, s | requests per CPU-second | succeeded |",
             "|---|---:|---:|---:|---:|"]
    for server in servers:
        if server.name == "nginx (HTTP/1.1)":
            continue
        rate, cpu, succeeded = h2load(server, requests)
        per_cpu = f"{succeeded / cpu:,.0f}" if cpu > 0 else ""
        lines.append(f"| {server.name} | {rate:,.0f} | {cpu:.2f} | {per_cpu} | {succeeded:,} |")
    return lines + [""]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--serve", required=True)
    parser.add_argument("--results", required=True)
    parser.add_argument("--runs", type=int, default=RUNS, help="page loads per server and link")
    parser.add_argument("--requests", type=int, default=H2LOAD_REQUESTS,
                        help="h2load requests per server")
    args = parser.parse_args()
    serve = os.path.abspath(args.serve)
    work = make_work_folder("cw-h2-compare-")
    try:
        root = os.path.join(work, "site")
        make_site(root)
        write_page(root)
        # Readable from the namespaces' servers whoever they run as.
        for folder, _, files in os.walk(root):
            os.chmod(folder, 0o755)
            for name in files:
                os.chmod(os.path.join(folder, name), 0o644)
        cert = os.path.join(work, "Cert")
        make_test_cert(cert)
        home = trusting_home(serve, work, cert)
        links = [Link("loopback", "127.0.0.1")]
        if slow_link_is_up():
            links.append(Link("slow link: 20 ms round trip", "10.77.0.1", "cw-srv", "cw-cli"))
        else:
            print("slowlink is not up; loopback only", file=sys.stderr)
        started = time.monotonic()
        sections = []
        for link in links:
            print(f"measuring on {link.name} ...", file=sys.stderr, flush=True)
            servers = make_servers(serve, root, work, link, cert)
            running = []
            try:
                for server in servers:
                    server.start()
                    running.append(server)
                sections += page_table(link, servers, home, args.runs)
                if link.name == "loopback":
                    sections += throughput_table(servers, args.requests)
            finally:
                for server in running:
                    server.stop()
        lines = [f"# HTTPS page loads and HTTP/2 throughput, "
                 f"{datetime.datetime.utcnow():%Y-%m-%d %H:%M} UTC", "",
                 f"Page: {MODULES} ES modules (chains ten deep), {IMAGES} images and a "
                 "stylesheet; headless Chromium trusting the test authority, a fresh profile per "
                 f"load, median of {args.runs} loads, servers taking turns. nginx with one "
                 "worker (`listen ... ssl` and `listen ... ssl http2`), Caddy with "
                 "`protocols h1 h2`, ours with `--ssl`; no compression anywhere. "
                 f"{os.cpu_count()} cores shared with other work (load average "
                 f"{os.getloadavg()[0]:.1f} at the end); took {time.monotonic() - started:.0f} s.",
                 "", *sections]
        write_table(args.results, "h2", "\n".join(lines))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
