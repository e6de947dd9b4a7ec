"""Live reload in a real browser: headless Chromium keeps a page open while
the test edits its files. The page reports each of its loads, and each
colour its stylesheet gives, by requesting a beacon path; the server's log
lines of those requests tell the test what the browser did."""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import unittest

import serve
from browser import QUIET_FLAGS, find_chromium
from serve import ServeTestCase
from test_https import HttpsFixture

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>live</title>
<link rel="stylesheet" href="/css/site.css">
<script>
(() => {
  const loads = Number(sessionStorage.getItem("loads") || "0") + 1;
  sessionStorage.setItem("loads", String(loads));
  const report = (what) => fetch("/beacon/" + what, { cache: "no-store" }).catch(() => {});
  report(`load-${loads}-VERSION`);
  let shown = "";
  const watch = () => {
    const color = getComputedStyle(document.getElementById("styled")).color.replace(/[^0-9,]/g, "");
    if (color !== shown) { shown = color; report(`color-${loads}-${color}`); }
  };
  window.addEventListener("load", () => { watch(); setInterval(watch, 25); });
})();
</script></head><body><p id="styled">styled</p></body></html>
"""
STYLE = "#styled { color: rgb(%d, %d, %d); }\n"
RUNS = 5


def beacon(what):
    return r"^Command GET /beacon/" + what + r" received from "


class Browser:
    """Headless Chromium showing one page until it is closed; nothing but
    the page itself drives it."""

    def __init__(self, url, *flags):
        self.profile = tempfile.mkdtemp(prefix="cw-chromium-")
        self.process = subprocess.Popen(
            [find_chromium(), *QUIET_FLAGS, f"--user-data-dir={self.profile}",
             "--remote-debugging-port=0", *flags, url],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
            env={**os.environ, "HOME": self.profile})

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.profile, ignore_errors=True)


class LiveReloadChecks:
    """The browser checks, for either scheme; a subclass says how to start
    the server."""

    scheme = "http"
    browser_flags = ()

    def start(self, *arguments):
        raise NotImplementedError

    def setUp(self):
        super().setUp()
        self.site = self.path("live")
        self.write_page(1)
        self.write("live/css/site.css", STYLE % (10, 20, 30))

    def write_page(self, version):
        self.write("live/index.html", PAGE.replace("VERSION", f"v{version}"))

    def open_page(self, server):
        browser = Browser(server.url("/index.html", scheme=self.scheme), *self.browser_flags)
        self.addCleanup(browser.close)
        self.assertIsNotNone(server.wait_for_line(beacon("load-1-v1"), 60), server.output())
        self.await_stream(server, 1)
        return browser

    def await_stream(self, server, count):
        """Waits until the count-th stream the server was asked for is open,
        so that it sees the next change."""
        request = -1
        for _ in range(count):
            request = server.wait_for_stream(request + 1)
            self.assertIsNotNone(request, server.output())

    def await_marker(self, server, load):
        """Changes the stylesheet and waits for the page of the given load
        to show it: a page reloaded once more than it should have been
        reports a later load. Once the server has announced this change,
        every change before it is in the log too."""
        self.write("live/css/site.css", STYLE % (1, 2, 3))
        self.assertIsNotNone(server.wait_for_line(beacon(f"color-{load}-1,2,3"), 30),
                             server.output())
        self.assertIsNotNone(server.wait_for_line(r"^Reloading \d+ pages: css/site\.css$", 30),
                             server.output())

    def loads(self, server):
        return sum(1 for line in server.output() if "/beacon/load-" in line)

    def test_page_reloads_once_when_its_file_changes(self):
        server = self.start()
        self.open_page(server)
        times = []
        for version in range(2, 2 + RUNS):
            written = time.monotonic()
            self.write_page(version)
            line = server.wait_for_line(beacon(f"load-{version}-v{version}"), 30)
            self.assertIsNotNone(line, server.output())
            times.append(time.monotonic() - written)
            self.await_stream(server, version)
        # The page loaded once per change, from one event per change.
        self.await_marker(server, 1 + RUNS)
        self.assertEqual(self.loads(server), 1 + RUNS, server.output())
        self.assertEqual(sum(1 for line in server.output() if line.startswith("Reloading ")),
                         RUNS + 1, server.output())
        self.assertTrue(any(line.startswith("Reloading 1 pages: index.html")
                            for line in server.output()))
        print(f"\n[{self.scheme}] write to reload, {RUNS} runs: "
              f"median {statistics.median(times) * 1000:.0f} ms, "
              f"min {min(times) * 1000:.0f} ms, max {max(times) * 1000:.0f} ms",
              file=sys.stderr)

    def test_stylesheet_change_swaps_it_without_reload(self):
        server = self.start()
        self.open_page(server)
        self.assertIsNotNone(server.wait_for_line(beacon("color-1-10,20,30"), 30))
        times = []
        for run in range(1, 1 + RUNS):
            written = time.monotonic()
            self.write("live/css/site.css", STYLE % (200, 100, run))
            line = server.wait_for_line(beacon(f"color-1-200,100,{run}"), 30)
            self.assertIsNotNone(line, server.output())
            times.append(time.monotonic() - written)
        self.await_marker(server, 1)
        self.assertEqual(self.loads(server), 1, server.output())
        print(f"\n[{self.scheme}] stylesheet write to new colour, {RUNS} runs: "
              f"median {statistics.median(times) * 1000:.0f} ms", file=sys.stderr)

    def test_page_reloads_once_when_the_server_comes_back(self):
        server = self.start()
        self.open_page(server)
        port = server.port
        self.assertEqual(server.stop(), 0)
        again = self.start("--port", str(port))
        self.assertIsNotNone(again.wait_for_line(beacon("load-2-v1"), 30), again.output())
        # The first stream is the old page's, back before it reloads.
        self.await_stream(again, 2)
        self.await_marker(again, 2)
        self.assertEqual(self.loads(again), 1, again.output())


# CI always has it (scripts/setup installs it); elsewhere a missing browser
# skips rather than fails.
@unittest.skipUnless(find_chromium() or os.environ.get("CI"),
                     "Chromium is not installed (scripts/setup installs it)")
class LiveReloadTest(LiveReloadChecks, ServeTestCase):
    def start(self, *arguments):
        return self.start_server(self.site, "--live-reload", *arguments)


@unittest.skipUnless(find_chromium() or os.environ.get("CI"),
                     "Chromium is not installed (scripts/setup installs it)")
class LiveReloadHttpsTest(LiveReloadChecks, HttpsFixture):
    scheme = "https"
    browser_flags = ("--ignore-certificate-errors",)

    def start(self, *arguments):
        server = serve.ServeProcess(self.site, "--ssl", "--live-reload", *arguments,
                                    program=self.program)
        self.addCleanup(server.kill)
        return server


if __name__ == "__main__":
    unittest.main()
