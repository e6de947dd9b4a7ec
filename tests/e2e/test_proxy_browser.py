"""The proxy in a real browser: headless Chromium loads a page from the web
root whose script talks to a back-end through corvane-serve (a JSON API that
sets a cookie and reads it back, a WebSocket echo), and a page the back-end
itself makes reloads, with live reload on, when a file of the web root
changes. Over HTTP and over HTTPS, where the page comes over HTTP/2 and the
WebSocket over a stream of the same connection. The page writes what it saw into its DOM and
reports it by requesting a beacon path, whose log line the test waits for."""

import base64
import http.server
import json
import os
import re
import unittest

import serve
from browser import find_chromium
from serve import ServeTestCase
from test_https import HttpsFixture
from test_live_reload import Browser
from test_proxy import BackEnd, EchoSocket

# The first call gets the cookie, the second shows it came back; then a
# message to the WebSocket and its echo. Everything goes to #result and to
# the beacon.
PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>proxied</title></head>
<body><pre id="result">pending</pre>
<script>
(async () => {
  const seen = {};
  try {
    seen.first = (await (await fetch("/api/hello")).json()).cookie;
    seen.second = (await (await fetch("/api/hello")).json()).cookie;
    seen.documentCookie = document.cookie;
    seen.echo = await new Promise((resolve) => {
      const scheme = location.protocol === "https:" ? "wss:" : "ws:";
      const socket = new WebSocket(`${scheme}//${location.host}/ws`);
      socket.onopen = () => socket.send("hello through the proxy");
      socket.onmessage = (event) => { resolve(event.data); socket.close(1000); };
      socket.onerror = () => resolve("error");
    });
  } catch (error) {
    seen.error = String(error);
  }
  seen.protocol = performance.getEntriesByType("navigation")[0].nextHopProtocol;
  const text = JSON.stringify(seen);
  document.getElementById("result").textContent = text;
  // base64url: the log shows the path decoded, and this survives that.
  const code = btoa(text).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
  fetch("/beacon/result/" + code, { cache: "no-store" });
})();
</script></body></html>
"""

# The back-end's own page: each load reports itself (counted in the tab's
# session storage), so that a reload shows as the next number.
APP_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>from the back-end</title></head>
<body><p>made by the back-end</p>
<script>
// Once the whole page is parsed, so that a script put in after this one
// counts.
window.addEventListener("DOMContentLoaded", () => {
  const loads = Number(sessionStorage.getItem("loads") || "0") + 1;
  sessionStorage.setItem("loads", String(loads));
  fetch(`/beacon/app-load-${loads}-${document.querySelectorAll("script[src]").length}`,
        { cache: "no-store" });
});
</script></body></html>
"""

RESULT = re.compile(r"^Command GET /beacon/result/([A-Za-z0-9_-]+) received from ")


class App(http.server.BaseHTTPRequestHandler):
    """The developer's back-end: a JSON API that gives a cookie and says
    which one it got, and a page of its own."""

    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        extra = []
        if self.path == "/api/hello":
            cookie = self.headers.get("Cookie", "")
            if "visitor=" not in cookie:
                extra.append(("Set-Cookie", "visitor=v1; Path=/; SameSite=Lax"))
            body, kind = json.dumps({"cookie": cookie}).encode(), "application/json"
        elif self.path == "/app/page":
            body, kind = APP_PAGE.encode(), "text/html; charset=utf-8"
        else:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)


class ProxyBrowserChecks:
    """The browser checks, for either scheme; a subclass says how to start
    the server and what protocol the page comes over."""

    scheme = "http"
    page_protocol = "http/1.1"
    browser_flags = ()
    # The WebSocket goes over the page's own connection (a stream of its
    # HTTP/2 connection) rather than one of its own.
    socket_on_page_connection = False

    def start(self, *arguments):
        raise NotImplementedError

    def setUp(self):
        super().setUp()
        self.site = self.path("site")
        self.write("site/index.html", PAGE)
        self.write("site/notes.txt", "one\n")
        app = BackEnd(App)
        self.addCleanup(app.close)
        echo = EchoSocket()
        self.addCleanup(echo.close)
        self.rules = ("--proxy", "/api=" + app.url(), "--proxy", "/app=" + app.url(),
                      "--proxy", f"/ws=http://127.0.0.1:{echo.port}")

    def open(self, server, path):
        browser = Browser(server.url(path, scheme=self.scheme), *self.browser_flags)
        self.addCleanup(browser.close)
        return browser

    def test_page_reaches_the_api_with_its_cookie_and_a_websocket(self):
        server = self.start(*self.rules)
        self.open(server, "/index.html")
        line = server.wait_for_line(RESULT, 60)
        self.assertIsNotNone(line, server.output())
        code = RESULT.match(line).group(1)
        seen = json.loads(base64.urlsafe_b64decode(code + "=" * (-len(code) % 4)))
        self.assertEqual(seen, {"first": "", "second": "visitor=v1",
                                "documentCookie": "visitor=v1",
                                "echo": "echo: hello through the proxy",
                                "protocol": self.page_protocol})
        # Either way the back-end sees an upgrade, relayed after its 101.
        self.assertIsNotNone(server.wait_for_line(
            r"^Proxying GET /ws to http://127\.0\.0\.1:\d+/ws: 101, ", 10), server.output())
        if self.socket_on_page_connection:
            # The same client port as the page's: a browser that fell back
            # to HTTP/1.1 for the socket would have opened a connection.
            ports = {path: re.search(rf"^Command GET {path} received from [\d.]+:(\d+)$",
                                     "\n".join(server.output()), re.MULTILINE)
                     for path in ("/index.html", "/ws")}
            self.assertTrue(all(ports.values()), server.output())
            self.assertEqual(ports["/ws"].group(1), ports["/index.html"].group(1))

    def test_live_reload_reloads_a_proxied_page(self):
        server = self.start("--live-reload", *self.rules)
        self.open(server, "/app/page")
        # The back-end's page came with the script: one script from a file.
        self.assertIsNotNone(server.wait_for_line(r"^Command GET /beacon/app-load-1-1 ", 60),
                             server.output())
        self.assertIsNotNone(server.wait_for_stream(), server.output())
        self.write("site/notes.txt", "two\n")
        self.assertIsNotNone(server.wait_for_line(r"^Command GET /beacon/app-load-2-1 ", 30),
                             server.output())
        self.assertIsNotNone(server.wait_for_line(r"^Reloading 1 pages: notes\.txt$", 10),
                             server.output())


# CI always has it (scripts/setup installs it); elsewhere a missing browser
# skips rather than fails.
@unittest.skipUnless(find_chromium() or os.environ.get("CI"),
                     "Chromium is not installed (scripts/setup installs it)")
class ProxyBrowserTest(ProxyBrowserChecks, ServeTestCase):
    def start(self, *arguments):
        return self.start_server(self.site, *arguments)


@unittest.skipUnless(find_chromium() or os.environ.get("CI"),
                     "Chromium is not installed (scripts/setup installs it)")
class ProxyBrowserHttpsTest(ProxyBrowserChecks, HttpsFixture):
    scheme = "https"
    page_protocol = "h2"
    browser_flags = ("--ignore-certificate-errors",)
    socket_on_page_connection = True

    def start(self, *arguments):
        server = serve.ServeProcess(self.site, "--ssl", *arguments, program=self.program)
        self.addCleanup(server.kill)
        return server


if __name__ == "__main__":
    unittest.main()
