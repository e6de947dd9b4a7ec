#!/usr/bin/env python3
"""corvane-serve beside nginx and lighttpd on loopback, same web root.

Every figure is the median of three runs. The machine may be shared, so the
table gives each of corvane-serve's figures beside nginx's, measured in the
same run, and as a ratio to it. Started by bench/run, which installs what
this needs.
"""

import argparse
import datetime
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

RUNS = 3
AB_REQUESTS = {32: 30000, 256: 40000}
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")
HELD_CONNECTIONS = 1000
WRK_SECONDS = 5
GIB = 1 << 30


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tcp_ext():
    """ListenOverflows and TCPSynRetrans of the whole machine."""
    with open("/proc/net/netstat") as f:
        lines = f.read().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            table = dict(zip(names.split()[1:], map(int, values.split()[1:])))
            return table.get("ListenOverflows", 0), table.get("TCPSynRetrans", 0)
    return 0, 0


def make_root(folder):
    with open(os.path.join(folder, "1k.html"), "wb") as f:
        f.write((b"<p>corvane bench</p>\n" * 64)[:1024])
    for name, size in (("10m.bin", 10 << 20), ("1g.bin", GIB)):
        block = os.urandom(1 << 20)
        with open(os.path.join(folder, name), "wb") as f:
            for _ in range(size >> 20):
                f.write(block)
    for name in os.listdir(folder):
        os.chmod(os.path.join(folder, name), 0o644)


def bench_arguments():
    """--serve PROGRAM (made absolute) and --results FOLDER, as bench/run gives them."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--serve", required=True)
    parser.add_argument("--results", required=True)
    args = parser.parse_args()
    args.serve = os.path.abspath(args.serve)
    return args


def make_work_folder(prefix):
    """A temp folder that nginx's worker, an unprivileged user, can read."""
    work = tempfile.mkdtemp(prefix=prefix)
    os.chmod(work, 0o755)
    return work


def nginx_tls_lines(cert_folder, extra=""):
    """nginx's lines for the certificate make_test_cert made in cert_folder."""
    return (f"ssl_certificate {cert_folder}/WSScert.pem;\n"
            f"    ssl_certificate_key {cert_folder}/WSSkey.pem;{extra}")


def make_test_cert(folder):
    """A throwaway certificate for localhost in folder, made by the tests' script."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "common",
                          "make-test-cert")
    subprocess.run([script, folder], check=True, capture_output=True, stdin=subprocess.DEVNULL)


def write_table(results, kind, table):
    """Prints the table and keeps it as results/KIND-<UTC time>.md."""
    print(table)
    os.makedirs(results, exist_ok=True)
    out = os.path.join(results, f"{kind}-{datetime.datetime.utcnow():%Y%m%d-%H%M%S}.md")
    with open(out, "w") as f:
        f.write(table)
    print(f"written to {out}", file=sys.stderr)


class Server:
    """One server process group on its own loopback port."""

    def __init__(self, name, argv, port, workdir, log_path=None, cwd=None):
        self.name, self.argv, self.port = name, argv, port
        self.workdir, self.log_path, self.cwd = workdir, log_path, cwd
        self.proc = None

    def start(self):
        out = open(self.log_path, "wb") if self.log_path else subprocess.DEVNULL
        self.proc = subprocess.Popen(self.argv, stdout=out, stderr=subprocess.DEVNULL,
                                     cwd=self.cwd, start_new_session=True)
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                break
            except OSError:
                if self.proc.poll() is not None:
                    raise RuntimeError(f"{self.name} ended at start")
                time.sleep(0.05)
        else:
            raise RuntimeError(f"{self.name} does not listen on {self.port}")
        # Waits until the server has finished the probe connection.
        time.sleep(0.3)

    def pids(self):
        """The server's processes: the one started and its children."""
        result = [self.proc.pid]
        try:
            for entry in os.listdir("/proc"):
                if entry.isdigit():
                    with open(f"/proc/{entry}/stat") as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                    if int(fields[1]) == self.proc.pid:
                        result.append(int(entry))
        except OSError:
            pass
        return result

    def cpu_seconds(self):
        total = 0
        for pid in self.pids():
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                total += int(fields[11]) + int(fields[12])
            except OSError:
                pass
        return total / CLK_TCK

    def rss_bytes(self):
        total = 0
        for pid in self.pids():
            try:
                with open(f"/proc/{pid}/statm") as f:
                    total += int(f.read().split()[1]) * PAGE
            except OSError:
                pass
        return total

    def stop(self):
        """Stops by PID with SIGTERM; returns the seconds until it ended."""
        if self.proc is None or self.proc.poll() is not None:
            return 0.0
        start = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return float("inf")
        return time.monotonic() - start


def run_ab(server, clients, log):
    """One ab run: req/s, p50, p99, failed, overflows, SYN retransmits,
    requests per server CPU-second."""
    url = f"http://127.0.0.1:{server.port}/1k.html"
    before_kernel = tcp_ext()
    before_cpu = server.cpu_seconds()
    result = subprocess.run(["ab", "-q", "-r", "-s", "30", "-n", str(AB_REQUESTS[clients]),
                             "-c", str(clients), url], capture_output=True, text=True)
    cpu = server.cpu_seconds() - before_cpu
    after_kernel = tcp_ext()
    text = result.stdout
    log.write(f"--- {server.name} ab -c {clients}\n{text}{result.stderr}\n")

    def number(pattern, default=float("nan")):
        found = re.search(pattern, text, re.M)
        return float(found.group(1)) if found else default

    complete = number(r"^Complete requests:\s+(\d+)", 0)
    failed = number(r"^Failed requests:\s+(\d+)", complete or AB_REQUESTS[clients])
    non2xx = number(r"^Non-2xx responses:\s+(\d+)", 0)
    return {
        "rps": number(r"^Requests per second:\s+([\d.]+)"),
        "p50": number(r"^\s+50%\s+(\d+)"),
        "p99": number(r"^\s+99%\s+(\d+)"),
        "failed": failed + non2xx + (0 if result.returncode == 0 else 1),
        "overflows": after_kernel[0] - before_kernel[0],
        "synretrans": after_kernel[1] - before_kernel[1],
        "per_cpu": (complete - failed) / cpu if cpu > 0 else float("nan"),
    }


def run_wrk(server, clients):
    """wrk over kept connections: req/s and requests per server CPU-second."""
    url = f"http://127.0.0.1:{server.port}/1k.html"
    before_cpu = server.cpu_seconds()
    result = subprocess.run(["wrk", "-t", "2", "-c", str(clients), "-d", f"{WRK_SECONDS}s", url],
                            capture_output=True, text=True)
    cpu = server.cpu_seconds() - before_cpu
    found = re.search(r"^Requests/sec:\s+([\d.]+)", result.stdout, re.M)
    total = re.search(r"^\s*(\d+) requests in", result.stdout, re.M)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", result.stdout)
    return {
        "rps": float(found.group(1)) if found else float("nan"),
        "per_cpu": int(total.group(1)) / cpu if total and cpu > 0 else float("nan"),
        "errors": 0 if errors is None else 1,
    }


def run_curl(server, path, repeat):
    """MB/s and server CPU-seconds per GiB for `repeat` fetches of path."""
    url = f"http://127.0.0.1:{server.port}/{path}"
    argv = ["curl", "-s", "--fail"]
    for _ in range(repeat):
        argv += ["-o", "/dev/null", url]
    before_cpu = server.cpu_seconds()
    start = time.monotonic()
    subprocess.run(argv, check=True)
    elapsed = time.monotonic() - start
    cpu = server.cpu_seconds() - before_cpu
    size = os.path.getsize(os.path.join(ROOT, path)) * repeat
    return {"mbps": size / elapsed / 1e6, "cpu_per_gib": cpu / (size / GIB)}


def hold_connections(port, count):
    held = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        held.append(s)
    return held


def settle_rss(server):
    """RSS once it stops moving (the server takes the connections)."""
    last = server.rss_bytes()
    for _ in range(40):
        time.sleep(0.1)
        now = server.rss_bytes()
        if abs(now - last) < 64 * 1024:
            return now
        last = now
    return last


def measure_memory_and_stop(make):
    """Idle RSS, RSS per held connection, stop time with them held."""
    server = make()
    server.start()
    try:
        subprocess.run(["curl", "-s", "-o", "/dev/null",
                        f"http://127.0.0.1:{server.port}/1k.html"], check=True)
        idle = settle_rss(server)
        held = hold_connections(server.port, HELD_CONNECTIONS)
        loaded = settle_rss(server)
        stop = server.stop()
        for s in held:
            s.close()
        return {"rss_idle": idle, "rss_per_conn": (loaded - idle) / HELD_CONNECTIONS,
                "stop": stop}
    finally:
        server.stop()


def measure_all(makers):
    """Every figure of every server. The servers run side by side and take
    turns within each round, so that a change in the machine's load meets
    all of them alike."""
    servers = {name: make() for name, (make, _) in makers.items()}
    samples = {name: {} for name in makers}

    def add(name, figures, prefix=""):
        for key, value in figures.items():
            samples[name].setdefault(prefix + key, []).append(value)

    for server in servers.values():
        server.start()
    try:
        with open(AB_LOG, "a") as log:
            for _ in range(RUNS):
                for clients in (32, 256):
                    for name, server in servers.items():
                        prefix = "log_" if makers[name][1] else ""
                        add(name, {f"ab{clients}_{k}": v
                                   for k, v in run_ab(server, clients, log).items()}, prefix)
                for name, server in servers.items():
                    prefix = "log_" if makers[name][1] else ""
                    add(name, {f"wrk32_{k}": v for k, v in run_wrk(server, 32).items()}, prefix)
                for path, repeat, tag in (("10m.bin", 30, "10m"), ("1g.bin", 1, "1g")):
                    for name, server in servers.items():
                        if makers[name][1]:
                            continue
                        add(name, {f"{tag}_{k}": v
                                   for k, v in run_curl(server, path, repeat).items()})
    finally:
        for server in servers.values():
            server.stop()
    for _ in range(RUNS):
        for name, (make, log_on) in makers.items():
            if not log_on:
                add(name, measure_memory_and_stop(make))
    return {name: {key: statistics.median(values) for key, values in figures.items()}
            for name, figures in samples.items()}


def corvane(serve, work, log_on):
    def make():
        port = free_port()
        argv = [serve, "--port", str(port), "--bind", "127.0.0.1", "--root", ROOT]
        if not log_on:
            argv.append("--no-log")
        return Server("corvane-serve", argv, port, work,
                      log_path=os.path.join(work, "corvane.log") if log_on else None)
    return make


def nginx_conf(folder, http_lines):
    """Writes folder/nginx.conf for nginx with one worker, all its files in
    folder, and http_lines inside its http block; returns the file's path."""
    conf = os.path.join(folder, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""
daemon off;
master_process on;
worker_processes 1;
pid {folder}/nginx.pid;
error_log {folder}/error.log;
events {{ worker_connections 8192; }}
http {{
  client_body_temp_path {folder};
  proxy_temp_path {folder};
  fastcgi_temp_path {folder};
  uwsgi_temp_path {folder};
  scgi_temp_path {folder};
{http_lines}
}}
""")
    return conf


def nginx_server(folder, port, root, work, access="access_log off;", tls=""):
    """nginx with one worker on 127.0.0.1:port, its files in folder; tls, when
    given, is its certificate lines, and the port then speaks TLS."""
    conf = nginx_conf(folder, f"""
  include /etc/nginx/mime.types;
  sendfile on;
  {access}
  keepalive_timeout 15s;
  keepalive_requests 1000;
  server {{
    listen 127.0.0.1:{port} {"ssl" if tls else ""} backlog=4096;
    {tls}
    root {root};
  }}""")
    return Server("nginx", ["nginx", "-c", conf, "-p", folder], port, work)


def nginx(work, log_on):
    def make():
        port = free_port()
        folder = tempfile.mkdtemp(prefix="nginx-", dir=work)
        access = f"access_log {folder}/access.log;" if log_on else "access_log off;"
        return nginx_server(folder, port, ROOT, work, access)
    return make


def lighttpd(work):
    def make():
        port = free_port()
        folder = tempfile.mkdtemp(prefix="lighttpd-", dir=work)
        conf = os.path.join(folder, "lighttpd.conf")
        with open(conf, "w") as f:
            f.write(f"""
server.document-root = "{ROOT}"
server.bind = "127.0.0.1"
server.port = {port}
server.errorlog = "{folder}/error.log"
server.max-fds = 16384
server.max-connections = 8192
server.max-keep-alive-requests = 1000
server.max-keep-alive-idle = 15
server.network-backend = "sendfile"
""")
        return Server("lighttpd", ["lighttpd", "-D", "-f", conf], port, work)
    return make


ROWS = [
    # key, label, unit format, higher is better
    ("ab32_rps", "ab 1 KiB -c 32: req/s", "{:,.0f}", True),
    ("ab32_p50", "ab -c 32: p50 ms", "{:.0f}", False),
    ("ab32_p99", "ab -c 32: p99 ms", "{:.0f}", False),
    ("ab32_failed", "ab -c 32: failed", "{:.0f}", False),
    ("ab32_overflows", "ab -c 32: listen overflows", "{:.0f}", False),
    ("ab32_synretrans", "ab -c 32: SYN retransmits", "{:.0f}", False),
    ("ab32_per_cpu", "ab -c 32: requests per server CPU-s", "{:,.0f}", True),
    ("ab256_rps", "ab 1 KiB -c 256: req/s", "{:,.0f}", True),
    ("ab256_p50", "ab -c 256: p50 ms", "{:.0f}", False),
    ("ab256_p99", "ab -c 256: p99 ms", "{:.0f}", False),
    ("ab256_failed", "ab -c 256: failed", "{:.0f}", False),
    ("ab256_overflows", "ab -c 256: listen overflows", "{:.0f}", False),
    ("ab256_synretrans", "ab -c 256: SYN retransmits", "{:.0f}", False),
    ("ab256_per_cpu", "ab -c 256: requests per server CPU-s", "{:,.0f}", True),
    ("wrk32_rps", "wrk keep-alive 1 KiB -c 32: req/s", "{:,.0f}", True),
    ("wrk32_per_cpu", "wrk -c 32: requests per server CPU-s", "{:,.0f}", True),
    ("wrk32_errors", "wrk -c 32: runs with errors", "{:.0f}", False),
    ("10m_mbps", "curl 10 MiB (x30): MB/s", "{:,.0f}", True),
    ("10m_cpu_per_gib", "curl 10 MiB: server CPU-s per GiB", "{:.3f}", False),
    ("1g_mbps", "curl 1 GiB: MB/s", "{:,.0f}", True),
    ("1g_cpu_per_gib", "curl 1 GiB: server CPU-s per GiB", "{:.3f}", False),
    ("rss_idle", "RSS idle: KiB", "{:,.0f}", False),
    ("rss_per_conn", "RSS per idle connection (1,000 held): KiB", "{:,.1f}", False),
    ("stop", "stop with 1,000 idle connections: ms", "{:,.0f}", False),
    ("log_ab32_rps", "log on, ab -c 32: req/s", "{:,.0f}", True),
    ("log_ab32_per_cpu", "log on, ab -c 32: requests per server CPU-s", "{:,.0f}", True),
    ("log_ab256_rps", "log on, ab -c 256: req/s", "{:,.0f}", True),
]

SCALE = {"rss_idle": 1 / 1024, "rss_per_conn": 1 / 1024, "stop": 1000}


def cell(figures, key, fmt):
    value = figures.get(key)
    if value is None or value != value:
        return "n/a"
    return fmt.format(value * SCALE.get(key, 1))


def ratio(ours, theirs):
    if ours is None or theirs is None or ours != ours or theirs != theirs:
        return ""
    if theirs == 0:
        return "" if ours == 0 else "∞"
    return f"{ours / theirs:.2f}×"


def main():
    global ROOT, AB_LOG
    args = bench_arguments()
    serve = args.serve
    work = make_work_folder("cw-bench-")
    ROOT = os.path.join(work, "root")
    os.makedirs(ROOT, mode=0o755)
    AB_LOG = os.path.join(work, "ab.log")
    try:
        make_root(ROOT)
        started = time.monotonic()
        print("measuring ...", file=sys.stderr, flush=True)
        measured = measure_all({
            "corvane-serve": (corvane(serve, work, False), False),
            "corvane-serve, log on": (corvane(serve, work, True), True),
            "nginx": (nginx(work, False), False),
            "nginx, log on": (nginx(work, True), True),
            "lighttpd": (lighttpd(work), False),
        })
        results = {
            "corvane-serve": {**measured["corvane-serve"], **measured["corvane-serve, log on"]},
            "nginx": {**measured["nginx"], **measured["nginx, log on"]},
            "lighttpd": measured["lighttpd"],
        }
        elapsed = time.monotonic() - started

        ours, theirs, third = (results["corvane-serve"], results["nginx"], results["lighttpd"])
        lines = [
            f"# corvane-serve beside nginx, {datetime.datetime.utcnow():%Y-%m-%d %H:%M} UTC",
            "",
            f"Loopback, median of {RUNS} runs, server and load sharing {os.cpu_count()} cores;"
            f" nginx: one worker, sendfile on, connections kept as ours (15 s, 1,000"
            f" requests); the log-on rows: corvane-serve printing to a"
            f" file, nginx with its access log. Took {elapsed:.0f} s.",
            "",
            "| figure | corvane-serve | nginx | ratio | lighttpd |",
            "|---|---:|---:|---:|---:|",
        ]
        for key, label, fmt, _ in ROWS:
            lines.append(f"| {label} | {cell(ours, key, fmt)} | {cell(theirs, key, fmt)} | "
                         f"{ratio(ours.get(key), theirs.get(key))} | {cell(third, key, fmt)} |")
        write_table(args.results, "serve", "\n".join(lines) + "\n")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
