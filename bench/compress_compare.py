#!/usr/bin/env python3
"""The sample 1 MiB minified script compressed by corvane-serve --compress,
by nginx (gzip on, level 6) and by Caddy (encode zstd gzip): bytes on the
wire, time and server CPU per answer, and the load of a page with that
script and a stylesheet in headless Chromium; on loopback and, when the
two namespaces of /work/shared/tools/slowlink are up (`slowlink up 10
50mbit`), over that slow link, servers in cw-srv and clients in cw-cli.

Every server runs side by side and they take turns request by request, so
that a change in the machine's load meets all of them alike; each figure
is a median, and the table quotes ours as a ratio to each peer. "First" is
a request that finds no compressed copy of the file (its time stamp moved
before each one); "cached" the same request again. Needs nginx, caddy,
curl and chromium; root for the namespaces.

  bench/compress_compare.py --serve build/release/bin/corvane-serve --results bench/results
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
from serve_compare import (Server, free_port, make_test_cert, make_work_folder,  # noqa: E402
                           nginx_conf, write_table)

SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
SAMPLE_PACKAGE, SAMPLE_VERSION = "echarts", "5.5.1"
SAMPLE = f".cache/bench/echarts-{SAMPLE_VERSION}.min.js"
RUNS = 15
# Long enough for the slower pass over the sample in both codings.
SETTLE_SECONDS = 2.5
PAGE_RUNS = 11
LOADED = re.compile(r'data-load="([\d.]+)" data-script="([\d.]+)"')
# What Chromium asks for over HTTPS.
BROWSER_ACCEPTS = "gzip, deflate, br, zstd"
NGINX_TYPES = ("text/css text/javascript application/javascript application/json image/svg+xml "
               "application/wasm application/manifest+json text/xml application/xml")


class Link:
    """Where the servers and the clients run: the host's loopback, or the
    slow link's two namespaces."""

    def __init__(self, name, address, server_ns=None, client_ns=None):
        self.name, self.address = name, address
        self.server_prefix = ["ip", "netns", "exec", server_ns] if server_ns else []
        self.client_prefix = ["ip", "netns", "exec", client_ns] if client_ns else []


def slow_link_is_up():
    listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    names = {line.split()[0] for line in listed.splitlines() if line.strip()}
    return {"cw-srv", "cw-cli"} <= names


def fetch_sample():
    """The pinned sample script, fetched once from the npm registry."""
    path = os.path.join(SOURCE, SAMPLE)
    fetcher = os.path.join(SOURCE, "bench", "fetch_sample")
    if not os.path.exists(path) and os.access(fetcher, os.X_OK):
        subprocess.run([fetcher], check=True, stdout=subprocess.DEVNULL)
    if not os.path.exists(path):
        work = tempfile.mkdtemp(prefix="cw-sample-")
        try:
            subprocess.run(["npm", "pack", "--silent", f"{SAMPLE_PACKAGE}@{SAMPLE_VERSION}"],
                           cwd=work, check=True, stdout=subprocess.DEVNULL)
            tarball = next(name for name in os.listdir(work) if name.endswith(".tgz"))
            subprocess.run(["tar", "-xzf", tarball, "package/dist/echarts.min.js"], cwd=work,
                           check=True)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            shutil.move(os.path.join(work, "package/dist/echarts.min.js"), path)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    return path


def make_site(root, sample):
    os.makedirs(root, mode=0o755)
    shutil.copyfile(sample, os.path.join(root, "app.min.js"))
    rules = "".join(f".c{i} {{ margin: {i % 7}px {i % 5}px;"
                    f" color: #{i * 2654435761 % 0xffffff:06x};"
                    f" border: 1px solid rgba({i % 255}, 40, 90, 0.{i % 9 + 1}); }}\n"
                    for i in range(1200))
    with open(os.path.join(root, "site.css"), "w") as f:
        f.write("body { font-family: sans-serif; }\n" + rules)
    with open(os.path.join(root, "index.html"), "w") as f:
        f.write('<!doctype html><html><head><meta charset="utf-8"><title>sample</title>'
                '<link rel="stylesheet" href="/site.css"><script src="/app.min.js"></script>'
                '<script>addEventListener("load", () => { if (typeof echarts !== "object") return;'
                ' const script = performance.getEntriesByName(new URL("/app.min.js", location))[0];'
                ' document.body.setAttribute("data-load", performance.now().toFixed(1));'
                ' document.body.setAttribute("data-script", script.responseEnd.toFixed(1)); });'
                "</script></head><body><p>sample</p></body></html>\n")
    for name in os.listdir(root):
        os.chmod(os.path.join(root, name), 0o644)


class LinkServer(Server):
    """A server started in the link's server namespace, ready once a client
    in the other one gets an answer."""

    def __init__(self, name, argv, port, work, link, scheme, cwd=None, env=None):
        super().__init__(name, link.server_prefix + argv, port, work, cwd=cwd)
        self.link, self.scheme, self.env = link, scheme, env

    def url(self, path):
        return f"{self.scheme}://localhost:{self.port}{path}"

    def start(self):
        self.proc = subprocess.Popen(self.argv, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, cwd=self.cwd, env=self.env,
                                     start_new_session=True)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"{self.name} ended at start")
            if curl(self.link, self, "/index.html", None)[0] == 200:
                return
            time.sleep(0.1)
        raise RuntimeError(f"{self.name} does not answer on {self.port}")


def curl(link, server, path, accepts):
    """One request on a new connection: status, body bytes, seconds."""
    argv = [*link.client_prefix, "curl", "--silent", "--insecure", "--max-time", "30",
            "--resolve", f"localhost:{server.port}:{link.address}", "--output", "/dev/null",
            "--write-out", "%{http_code} %{size_download} %{time_total}"]
    if accepts:
        argv += ["--header", f"Accept-Encoding: {accepts}"]
    out = subprocess.run([*argv, server.url(path)], capture_output=True, text=True).stdout.split()
    if len(out) != 3:
        return 0, 0, float("nan")
    return int(out[0]), int(out[1]), float(out[2])


def corvane(serve, root, work, link, *options, scheme="http", cert=None):
    port = free_port()
    argv = [serve, "--port", str(port), "--bind", link.address, "--root", root, "--no-log",
            *options]
    if scheme == "https":
        argv += ["--ssl", "--cert-folder", cert]
    name = "corvane-serve" + ("" if "--compress" in options else " (identity)")
    return LinkServer(name, argv, port, work, link, scheme)


def nginx(root, work, link, scheme, cert):
    folder = tempfile.mkdtemp(prefix="nginx-", dir=work)
    port = free_port()
    tls = (f"ssl_certificate {cert}/WSScert.pem; ssl_certificate_key {cert}/WSSkey.pem;"
           if scheme == "https" else "")
    conf = nginx_conf(folder, f"""
  include /etc/nginx/mime.types;
  types {{ text/javascript js; }}
  sendfile on;
  access_log off;
  gzip on;
  gzip_comp_level 6;
  gzip_types {NGINX_TYPES};
  server {{
    listen {link.address}:{port} {"ssl" if tls else ""};
    {tls}
    root {root};
  }}""")
    return LinkServer("nginx", ["nginx", "-c", conf, "-p", folder], port, work, link, scheme)


def caddy(root, work, link, scheme, cert):
    folder = tempfile.mkdtemp(prefix="caddy-", dir=work)
    port = free_port()
    tls = f"tls {cert}/WSScert.pem {cert}/WSSkey.pem" if scheme == "https" else ""
    with open(os.path.join(folder, "Caddyfile"), "w") as f:
        # HTTP/1.1 only, as the others speak.
        f.write(f"""{{
  admin off
  auto_https off
  servers {{
    protocols h1
  }}
}}
{scheme}://localhost:{port} {{
  bind {link.address}
  {tls}
  root * {root}
  encode zstd gzip
  file_server
}}
""")
    env = {**os.environ, "HOME": folder, "XDG_DATA_HOME": folder, "XDG_CONFIG_HOME": folder}
    return LinkServer("caddy", ["caddy", "run", "--adapter", "caddyfile", "--config",
                                f"{folder}/Caddyfile"], port, work, link, scheme, env=env)


def transfers(link, servers, sample_path):
    """Per case: statuses, bytes, seconds and server CPU-seconds per request."""
    ours, nginx_server, caddy_server = servers
    cases = {
        "ours, first": (ours, BROWSER_ACCEPTS, True),
        "ours, cached": (ours, BROWSER_ACCEPTS, False),
        "ours, identity": (ours, None, False),
        "ours, gzip only, cached": (ours, "gzip", False),
        "nginx": (nginx_server, BROWSER_ACCEPTS, False),
        "caddy": (caddy_server, BROWSER_ACCEPTS, False),
    }
    samples = {name: {"bytes": [], "seconds": [], "cpu": [], "status": set()} for name in cases}
    refine_cpu = []
    stamp = int(time.time())
    # Fills our cache for the cached cases.
    for accepts in (BROWSER_ACCEPTS, "gzip"):
        curl(link, ours, "/app.min.js", accepts)
    for _ in range(RUNS):
        for name, (server, accepts, first) in cases.items():
            if first:
                # A new time stamp is a new version of the file for our cache.
                stamp += 1
                os.utime(sample_path, (stamp, stamp))
            before = server.cpu_seconds()
            status, size, seconds = curl(link, server, "/app.min.js", accepts)
            samples[name]["cpu"].append(server.cpu_seconds() - before)
            samples[name]["status"].add(status)
            samples[name]["bytes"].append(size)
            samples[name]["seconds"].append(seconds)
            if first:
                # The cached gzip case asks for the version just made. The
                # server compresses both again at its slower levels off the
                # request's path: the cached cases measure what a reload
                # gets once that is done, and the CPU it took is its own row.
                curl(link, ours, "/app.min.js", "gzip")
                before = ours.cpu_seconds()
                time.sleep(SETTLE_SECONDS)
                refine_cpu.append(ours.cpu_seconds() - before)
    figures_of = {name: {"status": figures["status"], "bytes": statistics.median(figures["bytes"]),
                         "ms": statistics.median(figures["seconds"]) * 1000,
                         "cpu_ms": sum(figures["cpu"]) / len(figures["cpu"]) * 1000}
                  for name, figures in samples.items()}
    figures_of["ours, slower pass"] = {"cpu_ms": sum(refine_cpu) / len(refine_cpu) * 1000}
    return figures_of


def load_ms(link, server):
    """The load event's time and the time the script's last byte came, from
    the start of navigation; not a number when the page broke."""
    profile = tempfile.mkdtemp(prefix="cw-page-")
    try:
        completed = subprocess.run(
            [*link.client_prefix, "chromium", "--headless", "--no-sandbox", "--disable-gpu",
             "--disable-quic", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
             "--ignore-certificate-errors", f"--host-resolver-rules=MAP localhost {link.address}",
             f"--user-data-dir={profile}", "--dump-dom", server.url("/index.html")],
            capture_output=True, text=True, timeout=120, env={**os.environ, "HOME": profile})
        found = LOADED.search(completed.stdout)
        if not found:
            return float("nan"), float("nan")
        return float(found.group(1)), float(found.group(2))
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def page_loads(link, servers):
    times = {server.name: ([], []) for server in servers}
    for _ in range(PAGE_RUNS):
        for server in servers:
            for kept, value in zip(times[server.name], load_ms(link, server)):
                kept.append(value)
    return {name: tuple(statistics.median(values) for values in kinds)
            for name, kinds in times.items()}


def ratio(ours, theirs):
    return f"{ours / theirs:.2f}×" if theirs else ""


def measure(link, serve, root, work, cert, sample_path):
    plain = [corvane(serve, root, work, link, "--compress"), nginx(root, work, link, "http", cert),
             caddy(root, work, link, "http", cert)]
    secure = [corvane(serve, root, work, link, "--compress", scheme="https", cert=cert),
              corvane(serve, root, work, link, scheme="https", cert=cert),
              nginx(root, work, link, "https", cert), caddy(root, work, link, "https", cert)]
    started = []
    try:
        for server in plain + secure:
            server.start()
            started.append(server)
        return transfers(link, plain, sample_path), page_loads(link, secure)
    finally:
        for server in started:
            server.stop()


def table(link, sample_size, moved, loads):
    t = moved
    nginx_bytes, caddy_bytes = t["nginx"]["bytes"], t["caddy"]["bytes"]
    lines = [f"### {link.name}", "",
             "| figure | ours | nginx (gzip 6) | caddy (zstd) | ours : nginx | ours : caddy |",
             "|---|---:|---:|---:|---:|---:|",
             f"| bytes on the wire, `{BROWSER_ACCEPTS}` | {t['ours, cached']['bytes']:,.0f} (br) | "
             f"{nginx_bytes:,.0f} | {caddy_bytes:,.0f} | "
             f"{ratio(t['ours, cached']['bytes'], nginx_bytes)} | "
             f"{ratio(t['ours, cached']['bytes'], caddy_bytes)} |",
             f"| bytes on the wire, `gzip` only | {t['ours, gzip only, cached']['bytes']:,.0f} | "
             f"{nginx_bytes:,.0f} | | {ratio(t['ours, gzip only, cached']['bytes'], nginx_bytes)} |"
             " |"]
    for case in ("ours, first", "ours, cached"):
        lines.append(
            f"| time of an answer, ms: {case} | {t[case]['ms']:.1f} | {t['nginx']['ms']:.1f} | "
            f"{t['caddy']['ms']:.1f} | {ratio(t[case]['ms'], t['nginx']['ms'])} | "
            f"{ratio(t[case]['ms'], t['caddy']['ms'])} |")
    for case in ("ours, first", "ours, cached"):
        lines.append(
            f"| server CPU per answer, ms: {case} | {t[case]['cpu_ms']:.2f} | "
            f"{t['nginx']['cpu_ms']:.2f} | {t['caddy']['cpu_ms']:.2f} | "
            f"{ratio(t[case]['cpu_ms'], t['nginx']['cpu_ms'])} | "
            f"{ratio(t[case]['cpu_ms'], t['caddy']['cpu_ms'])} |")
    lines.append(f"| server CPU of the slower pass (both codings), ms | "
                 f"{t['ours, slower pass']['cpu_ms']:.2f} | | | | |")
    for index, label in ((1, "script received (its responseEnd)"), (0, "load event")):
        ours_load = loads["corvane-serve"][index]
        lines.append(
            f"| page over HTTPS, cold cache, ms: {label} | {ours_load:,.0f} | "
            f"{loads['nginx'][index]:,.0f} | {loads['caddy'][index]:,.0f} | "
            f"{ratio(ours_load, loads['nginx'][index])} | "
            f"{ratio(ours_load, loads['caddy'][index])} |")
    plain_load = loads["corvane-serve (identity)"]
    identity = t["ours, identity"]
    lines += ["",
              f"Ours without compression: the identity answer ({identity['bytes']:,.0f} of "
              f"{sample_size:,} bytes) in {identity['ms']:.1f} ms, so a cached compressed answer "
              f"takes {ratio(t['ours, cached']['ms'], identity['ms'])} of its time and a first "
              f"one {ratio(t['ours, first']['ms'], identity['ms'])}; the page without "
              f"`--compress` has the script at {plain_load[1]:,.0f} ms "
              f"({ratio(loads['corvane-serve'][1], plain_load[1])} with it) and its load "
              f"event at {plain_load[0]:,.0f} ms ({ratio(loads['corvane-serve'][0], plain_load[0])}"
              " with it)."]
    statuses = {name: sorted(figures["status"]) for name, figures in t.items()
                if "status" in figures}
    if any(codes != [200] for codes in statuses.values()):
        lines += ["", f"Statuses other than 200: {statuses}"]
    return lines


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--serve", required=True)
    parser.add_argument("--results", required=True)
    args = parser.parse_args()
    serve = os.path.abspath(args.serve)
    sample = fetch_sample()
    work = make_work_folder("cw-compress-")
    try:
        root = os.path.join(work, "site")
        make_site(root, sample)
        sample_path = os.path.join(root, "app.min.js")
        cert = os.path.join(work, "Cert")
        make_test_cert(cert)
        links = [Link("loopback", "127.0.0.1")]
        if slow_link_is_up():
            links.append(Link("slow link: 20 ms round trip, 50 Mbit/s", "10.77.0.1", "cw-srv",
                              "cw-cli"))
        else:
            print("slowlink is not up; loopback only", file=sys.stderr)
        size = os.path.getsize(sample)
        started = time.monotonic()
        sections = []
        for link in links:
            print(f"measuring on {link.name} ...", file=sys.stderr, flush=True)
            moved, loads = measure(link, serve, root, work, cert, sample_path)
            sections += table(link, size, moved, loads) + [""]
        lines = [f"# The sample script compressed, {datetime.datetime.utcnow():%Y-%m-%d %H:%M} UTC",
                 "",
                 f"`{SAMPLE_PACKAGE}@{SAMPLE_VERSION}` dist/echarts.min.js ({size:,} bytes), "
                 "served by corvane-serve `--compress`, nginx (`gzip on; gzip_comp_level 6`) and "
                 "Caddy (`encode zstd gzip`, HTTP/1.1), side by side, taking turns; "
                 f"curl on a new connection per request, medians of {RUNS}, the request as "
                 f"Chromium sends it over HTTPS (`Accept-Encoding: {BROWSER_ACCEPTS}`) unless "
                 "named; CPU: the server's user and system time per request, from /proc. "
                 "\"first\": no compressed copy of this version of the file yet; \"cached\" (after the slower pass): "
                 f"the next request. Page load: headless Chromium over HTTPS, a fresh profile "
                 f"per load, the page, its stylesheet and the script; times from the start of "
                 f"navigation, medians of {PAGE_RUNS}. {os.cpu_count()} cores shared with other "
                 f"work (load average {os.getloadavg()[0]:.1f} at the end); took "
                 f"{time.monotonic() - started:.0f} s.", "", *sections]
        write_table(args.results, "compress-peers", "\n".join(lines))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
