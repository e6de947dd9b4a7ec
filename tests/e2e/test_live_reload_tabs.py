"""Live reload in many tabs of one headless Chromium. The tabs share the
browser's connections to the server, at most six, while each live page
wants the event stream: the tabs of the server must get by with one stream
between them. Each tab reports its load event, and each colour its
stylesheet gives, by requesting a beacon path named after the tab; the
server's log lines of those requests tell the test what every tab did."""

import os
import re
import shutil
import subprocess
import time
import unittest

import serve
from browser import BrowserTabs, find_chromium
from serve import LIVE_STREAM_REQUEST, ServeTestCase
from test_https import run_program

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>tabs</title>
<link rel="stylesheet" href="/css/site.css">
<script>
MISSING
(() => {
  const tab = new URLSearchParams(location.search).get("tab");
  const loads = Number(sessionStorage.getItem("loads") || "0") + 1;
  sessionStorage.setItem("loads", String(loads));
  const report = (what) => fetch(`/beacon/${tab}/${what}`, { cache: "no-store" }).catch(() => {});
  let shown = "";
  const watch = () => {
    const color = getComputedStyle(document.getElementById("styled")).color.replace(/[^0-9,]/g, "");
    if (color !== shown) { shown = color; report(`color-${loads}-${color}`); }
  };
  window.addEventListener("load", () => {
    report(`load-${loads}-VERSION`);
    watch();
    setInterval(watch, 25);
  });
})();
</script></head><body><p id="styled">styled</p></body></html>
"""
STYLE = "#styled { color: rgb(%d, %d, %d); }\n"

LOAD_BEACON = r"^Command GET /beacon/\d+/load-"


def beacon(tab, what):
    return rf"^Command GET /beacon/{tab}/{what} received from "


@unittest.skipUnless(find_chromium() or os.environ.get("CI"),
                     "Chromium is not installed (scripts/setup installs it)")
class LiveReloadTabsTest(ServeTestCase):
    scheme = "http"
    browser_home = None

    def setUp(self):
        super().setUp()
        self.site = self.path("live")
        self.write_page(1)
        self.write("live/css/site.css", STYLE % (10, 20, 30))
        self.server = self.start_live_server()
        self.tabs = BrowserTabs(home=self.browser_home)
        self.addCleanup(self.tabs.close)

    def start_live_server(self):
        return self.start_server(self.site, "--live-reload")

    def write_page(self, version, missing=""):
        """The page; missing removes APIs before the live-reload script runs,
        as a browser without them would have it."""
        self.write("live/index.html",
                   PAGE.replace("VERSION", f"v{version}").replace("MISSING", missing))

    def open_tab(self, tab):
        return self.tabs.open(self.server.url(f"/index.html?tab={tab}", self.scheme))

    def await_beacons(self, tabs, what, timeout):
        deadline = time.monotonic() + timeout
        for tab in tabs:
            line = self.server.wait_for_line(beacon(tab, what),
                                             max(0.0, deadline - time.monotonic()))
            self.assertIsNotNone(line, f"tab {tab}, {what}:\n" + "\n".join(self.server.output()))

    def await_stream(self, start):
        self.assertIsNotNone(self.server.wait_for_stream(start), self.server.output())

    def stream_requests(self):
        return sum(1 for line in self.server.output() if re.search(LIVE_STREAM_REQUEST, line))

    def check_tabs_follow_changes(self, count):
        """Every tab loads, reloads after an HTML change and swaps its
        stylesheet after a stylesheet change, with count tabs open."""
        tabs = range(count)
        opened = []
        for tab in tabs:
            opened.append(time.monotonic())
            self.open_tab(tab)
        # A tab whose page waits for a connection held by another tab's
        # stream never gets its load event. Each tab has its own 5 s, as
        # opening one takes a while on a busy machine.
        for tab in tabs:
            self.await_beacons([tab], "load-1-v1", opened[tab] + 5 - time.monotonic())
        self.await_stream(0)
        self.assertEqual(self.stream_requests(), 1, self.server.output())

        before_edit = len(self.server.output())
        self.write_page(2)
        self.await_beacons(tabs, "load-2-v2", 30)
        self.await_stream(before_edit)

        self.write("live/css/site.css", STYLE % (200, 100, 1))
        # The colour comes from the second load: the sheet was swapped in
        # the page, not by another reload.
        self.await_beacons(tabs, "color-2-200,100,1", 30)
        loads = sum(1 for line in self.server.output() if re.search(LOAD_BEACON, line))
        self.assertEqual(loads, 2 * count, self.server.output())

    def test_eight_tabs(self):
        self.check_tabs_follow_changes(8)

    def test_six_tabs(self):
        self.check_tabs_follow_changes(6)

    def test_another_tab_takes_the_stream_when_its_tab_closes(self):
        # The first tab alone asks for the stream, so it is the one holding it.
        first = self.open_tab(0)
        self.await_beacons([0], "load-1-v1", 30)
        self.await_stream(0)
        for tab in (1, 2):
            self.open_tab(tab)
        self.await_beacons([1, 2], "load-1-v1", 30)

        before_close = len(self.server.output())
        self.tabs.close_tab(first)
        self.await_stream(before_close)
        self.write_page(2)
        self.await_beacons([1, 2], "load-2-v2", 30)

    def check_each_tab_listens_for_itself(self, missing):
        """Without an API the sharing needs, each tab asks for its own stream
        and still reloads; a script that relied on the API would leave both
        tabs without a stream."""
        self.write_page(1, missing)
        for tab in (0, 1):
            self.open_tab(tab)
        self.await_beacons((0, 1), "load-1-v1", 30)
        first = self.server.wait_for_stream(0)
        self.assertIsNotNone(first, self.server.output())
        self.assertIsNotNone(self.server.wait_for_stream(first + 1), self.server.output())
        self.write_page(2, missing)
        self.await_beacons((0, 1), "load-2-v2", 30)

    def test_each_tab_listens_for_itself_without_locks(self):
        self.check_each_tab_listens_for_itself("delete Navigator.prototype.locks;")

    def test_each_tab_listens_for_itself_without_broadcast_channel(self):
        self.check_each_tab_listens_for_itself("delete window.BroadcastChannel;")


class LiveReloadTabsHttpsTest(LiveReloadTabsTest):
    """Eight tabs over HTTPS, where the browser speaks HTTP/2: the tabs'
    requests and the event stream are streams of the same connection. The
    browser trusts the test's authority as a user's does after --trust-cert:
    with certificate errors ignored it keeps no cache, and a page could pass
    that fails for a user."""
    scheme = "https"

    def start_live_server(self):
        program_folder = self.path("bin")
        os.makedirs(program_folder)
        program = shutil.copy2(serve.SERVE, program_folder)
        cert_folder = os.path.join(program_folder, "Cert")
        subprocess.run([os.path.join(serve.SOURCE_DIR, "tests", "common", "make-test-cert"),
                        cert_folder], check=True, capture_output=True, timeout=60)
        self.browser_home = self.path("home")
        os.makedirs(self.browser_home)
        trusted = run_program(self.browser_home, "--trust-cert", "--cert-folder", cert_folder)
        self.assertEqual(trusted.returncode, 0, trusted.stdout + trusted.stderr)
        server = serve.ServeProcess(self.site, "--ssl", "--live-reload", program=program)
        self.addCleanup(server.kill)
        return server

    def test_eight_tabs(self):
        super().test_eight_tabs()
        self.assertIsNotNone(self.server.wait_for_line(r"^User logged in \(HTTP/2\)$"))
        self.assertFalse(any(line == "User logged in" for line in self.server.output()),
                         "a tab fell back to HTTP/1.1")

    # The other cases are the plain-HTTP class's.
    test_six_tabs = None
    test_another_tab_takes_the_stream_when_its_tab_closes = None
    test_each_tab_listens_for_itself_without_locks = None
    test_each_tab_listens_for_itself_without_broadcast_channel = None


if __name__ == "__main__":
    unittest.main()
