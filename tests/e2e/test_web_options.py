"""The options for web developers in a real browser: a page on one server
fetching from a second one with cross-origin requests on, a page that needs
cross-origin isolation, and a client-side route of a single-page app."""

import json
import os
import re
import unittest

from browser import dump_dom, find_chromium
from serve import ServeTestCase, exchange

# Fetches from another origin with credentials and a header of its own, so
# the browser sends a preflight first; writes what came back, or the error.
CORS_PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>cors</title>
<script type="module">
const out = document.getElementById("result");
try {
  const answer = await fetch(new URLSearchParams(location.search).get("api"),
                             {credentials: "include", headers: {"X-Probe": "1"}});
  out.textContent = JSON.stringify({status: answer.status, body: await answer.json()});
} catch (error) {
  out.textContent = "failed: " + error.name;
}
</script></head><body><pre id="result">pending</pre></body></html>
"""
ISOLATION_PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>isolation</title>
<script type="module">
document.getElementById("result").textContent =
    JSON.stringify({isolated: crossOriginIsolated, shared: typeof SharedArrayBuffer});
</script></head><body><pre id="result">pending</pre></body></html>
"""
# The app's shell: its router reads the path the browser opened.
SPA_SHELL = """<!doctype html><html><head><meta charset="utf-8"><title>app</title>
<script type="module" src="/app.js"></script></head>
<body><pre id="result">pending</pre></body></html>
"""
SPA_SCRIPT = """document.getElementById("result").textContent = "route " + location.pathname;
"""


def result_of(dom):
    found = re.search(r'<pre id="result">(.*?)</pre>', dom, re.S)
    return found.group(1) if found else None


@unittest.skipUnless(find_chromium() or os.environ.get("CI"),
                     "Chromium is not installed (scripts/setup installs it)")
class WebOptionsBrowserTest(ServeTestCase):
    def setUp(self):
        super().setUp()
        self.write("pages/cors.html", CORS_PAGE)
        self.write("pages/isolation.html", ISOLATION_PAGE)
        self.write("api/data.json", json.dumps({"answer": 42}))
        self.write("app/index.html", SPA_SHELL)
        self.write("app/app.js", SPA_SCRIPT)

    def load(self, url, *flags):
        dom, errors = dump_dom(url, *flags)
        return result_of(dom), errors

    def test_fetch_from_another_origin_needs_cors(self):
        pages = self.start_server(self.path("pages"))
        for cors in (True, False):
            with self.subTest(cors=cors):
                api = self.start_server(self.path("api"), *(["--cors"] if cors else []))
                # localhost against 127.0.0.1 and another port: another origin.
                target = f"http://localhost:{api.port}/data.json"
                result, errors = self.load(pages.url("/cors.html") + "?api=" + target)
                self.assertIsNotNone(result, errors[-3000:])
                if cors:
                    self.assertEqual(json.loads(result), {"status": 200, "body": {"answer": 42}})
                    # The browser asked first, and then fetched.
                    self.assertIsNotNone(api.wait_for_line(r"^Command OPTIONS /data\.json "))
                    self.assertIsNotNone(api.wait_for_line(r"^Command GET /data\.json "))
                else:
                    self.assertEqual(result, "failed: TypeError")
                api.stop()

    def test_a_foreign_origin_cannot_read_with_cors_on(self):
        # A website's page, under a name only the browser maps to this
        # machine: its origin is not local, so the answer does not allow it.
        pages = self.start_server(self.path("pages"), "--allowed-host", "site.example")
        api = self.start_server(self.path("api"), "--cors")
        page = f"http://site.example:{pages.port}/cors.html"
        target = f"http://localhost:{api.port}/data.json"
        result, errors = self.load(page + "?api=" + target,
                                   "--host-resolver-rules=MAP site.example 127.0.0.1")
        self.assertEqual(result, "failed: TypeError", errors[-3000:])
        # The page itself came, so it is the origin that was refused.
        self.assertIsNotNone(pages.wait_for_line(r"^Command GET /cors\.html "))
        self.assertIsNotNone(api.wait_for_line(r"^Refused .*site\.example"))

    def test_isolation_makes_the_page_cross_origin_isolated(self):
        for isolate in (True, False):
            with self.subTest(isolate=isolate):
                server = self.start_server(self.path("pages"),
                                           *(["--isolate"] if isolate else []))
                result, errors = self.load(server.url("/isolation.html"))
                self.assertIsNotNone(result, errors[-3000:])
                observed = json.loads(result)
                self.assertEqual(observed["isolated"], isolate)
                if isolate:
                    self.assertEqual(observed["shared"], "function")
                server.stop()

    def test_client_side_route_of_a_single_page_app(self):
        server = self.start_server(self.path("app"), "--spa")
        result, errors = self.load(server.url("/settings/profile"))
        self.assertEqual(result, "route /settings/profile", errors[-3000:])
        server.stop()

        plain = self.start_server(self.path("app"))
        result, _ = self.load(plain.url("/settings/profile"))
        self.assertIsNone(result)


def head_of(answer):
    """The status line and a dict of the header lines of a raw answer."""
    head = answer.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    return head[0], dict(line.split(": ", 1) for line in head[1:])


class HostAndOriginTest(ServeTestCase):
    """The program as a website would reach it: under a foreign name, and
    from a foreign origin with cross-origin requests on."""

    def setUp(self):
        super().setUp()
        self.write("api/data.json", json.dumps({"answer": 42}))
        self.server = self.start_server(self.path("api"), "--cors")

    def get(self, *lines, method="GET"):
        request = f"{method} /data.json HTTP/1.1\r\nConnection: close\r\n"
        request += "".join(line + "\r\n" for line in lines) + "\r\n"
        return exchange(self.server.port, request.encode())

    def test_a_foreign_host_gets_no_file(self):
        answer = self.get("Host: evil.example")
        status, _ = head_of(answer)
        self.assertEqual(status, "HTTP/1.1 403 Forbidden")
        self.assertNotIn(b'"answer"', answer)
        self.assertIn(b"--allowed-host evil.example", answer)
        self.assertIsNotNone(self.server.wait_for_line(
            r'^Refused request for host "evil\.example" from 127\.0\.0\.1:\d+'))
        status, _ = head_of(self.get(f"Host: localhost:{self.server.port}"))
        self.assertEqual(status, "HTTP/1.1 200 OK")

    def test_only_local_origins_read_with_credentials(self):
        local = f"http://127.0.0.1:{self.server.port + 1}"
        status, headers = head_of(self.get("Host: localhost", "Origin: " + local))
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(headers.get("Access-Control-Allow-Origin"), local)
        self.assertEqual(headers.get("Access-Control-Allow-Credentials"), "true")

        status, headers = head_of(self.get("Host: localhost", "Origin: http://evil.example"))
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertNotIn("Access-Control-Allow-Origin", headers)
        self.assertNotIn("Access-Control-Allow-Credentials", headers)
        self.assertEqual(headers.get("Vary"), "Origin")

        status, headers = head_of(self.get("Host: localhost", "Origin: http://evil.example",
                                           "Access-Control-Request-Method: GET",
                                           method="OPTIONS"))
        self.assertEqual(status, "HTTP/1.1 403 Forbidden")
        self.assertFalse([name for name in headers if name.startswith("Access-Control")])
        self.assertIsNotNone(self.server.wait_for_line(r'^Refused origin "http://evil\.example"'))


if __name__ == "__main__":
    unittest.main()
