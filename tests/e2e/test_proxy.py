"""The proxy against real back-ends on loopback: Python's http.server with a
folder of files, a small application (JSON, cookies, a redirect, slow and
very large bodies) and a WebSocket echo server from python3-websockets, all
started here and reached through corvane-serve."""

import asyncio
import http.client
import http.server
import json
import os
import socket
import subprocess
import threading
import time
import unittest
from unittest import mock

import serve
from serve import ServeTestCase

BIG = 100 * 1024 * 1024
BLOCK = b"x" * (1024 * 1024)


class App(http.server.BaseHTTPRequestHandler):
    """The developer's back-end: what it answers depends on the path."""

    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, status, body, content_type, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_GET(self):
        path = self.path
        if path.startswith("/api/hello"):
            seen = {"path": path, "method": self.command,
                    "cookie": self.headers.get("Cookie", ""),
                    "host": self.headers.get("Host", ""),
                    "forwarded_for": self.headers.get("X-Forwarded-For", ""),
                    "forwarded_host": self.headers.get("X-Forwarded-Host", ""),
                    "authorization": self.headers.get("Authorization", "")}
            self.send_body(200, json.dumps(seen).encode(), "application/json")
        elif path == "/api/login":
            self.send_body(200, b"{}", "application/json",
                           [("Set-Cookie", "session=abc; Path=/; HttpOnly"),
                            ("Set-Cookie", "theme=dark; Path=/")])
        elif path == "/api/old":
            self.send_body(302, b"", "text/plain", [("Location", "/api/new?x=1")])
        elif path == "/api/page":
            self.send_body(200, b"<html><body><p>from the back-end</p></body></html>",
                           "text/html; charset=utf-8")
        elif path == "/api/slow":
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(5):
                piece = f"piece {i}\n".encode()
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.flush()
                # The behaviour under test is a body that comes slowly.
                time.sleep(0.2)
            self.wfile.write(b"0\r\n\r\n")
        elif path == "/api/big":
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(BIG))
            self.end_headers()
            for _ in range(BIG // len(BLOCK)):
                self.wfile.write(BLOCK)
        elif path == "/api/silent":
            # Longer than the proxy's time-out; the behaviour under test is
            # the silence. The proxy has gone by then.
            time.sleep(4)
            try:
                self.send_body(200, b"late", "text/plain")
            except OSError:
                pass
        else:
            self.send_body(404, b"no such thing", "text/plain")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        received = 0
        while received < length:
            block = self.rfile.read(min(65536, length - received))
            if not block:
                break
            received += len(block)
        self.send_body(200, json.dumps({"received": received}).encode(), "application/json")

    do_PUT = do_POST
    do_DELETE = do_GET


class Files(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A kept connection the proxy closes is no failure of the back-end.
        pass


class BackEnd:
    """A threading http.server on a port the system chose; shut down by
    close."""

    def __init__(self, handler):
        self.server = QuietServer(("127.0.0.1", 0), handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path=""):
        return f"http://127.0.0.1:{self.port}{path}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(10)


class EchoSocket:
    """python3-websockets echoing every message, on its own event loop; a
    subclass may answer otherwise (its `serve_socket`) and pass the server's
    options."""

    def __init__(self, **serve_options):
        import websockets.server
        self.loop = asyncio.new_event_loop()
        started = threading.Event()
        self.port = None

        async def main():
            self.stop = asyncio.Event()
            async with websockets.server.serve(self.serve_socket, "127.0.0.1", 0,
                                               **serve_options) as server:
                self.port = server.sockets[0].getsockname()[1]
                started.set()
                await self.stop.wait()

        self.thread = threading.Thread(target=self.loop.run_until_complete, args=(main(),),
                                       daemon=True)
        self.thread.start()
        if not started.wait(10):
            raise RuntimeError("the WebSocket server did not start")

    async def serve_socket(self, socket_, path=None):
        async for message in socket_:
            await socket_.send("echo: " + message)

    def close(self):
        self.loop.call_soon_threadsafe(self.stop.set)
        self.thread.join(10)
        if not self.thread.is_alive():
            self.loop.close()


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


class ProxyTest(ServeTestCase):
    def setUp(self):
        super().setUp()
        self.root = self.path("web")
        self.write("web/index.html", "<html><body>local</body></html>")
        self.write("files/static/hello.txt", "hello from http.server\n")
        app = BackEnd(App)
        self.addCleanup(app.close)
        self.app = app
        folder = self.path("files")
        files = BackEnd(lambda *a, **k: Files(*a, directory=folder, **k))
        self.addCleanup(files.close)
        self.files = files

    def serve(self, *arguments):
        return self.start_server(self.root, "--proxy", "/api=" + self.app.url(),
                                 "--proxy", "/static=" + self.files.url("/static"), *arguments)

    def request(self, server, method, path, body=None, headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, response.headers, response.read()
        finally:
            connection.close()

    def test_prefixes_choose_the_back_end(self):
        server = self.serve()
        cases = [
            # path, status, what the body begins with
            ("/api/hello", 200, b"{"),
            ("/api/hello?q=1", 200, b"{"),
            ("/static/hello.txt", 200, b"hello from http.server"),
            ("/apikey", 404, None),
            ("/index.html", 200, b"<html><body>local"),
            ("/api/none", 404, b"no such thing"),
        ]
        for path, status, start in cases:
            with self.subTest(path=path):
                got, _, body = self.request(server, "GET", path)
                self.assertEqual(got, status)
                if start is not None:
                    self.assertTrue(body.startswith(start), body[:80])
        _, _, body = self.request(server, "GET", "/api/hello?q=1", headers={"Cookie": "a=b"})
        seen = json.loads(body)
        self.assertEqual(seen["path"], "/api/hello?q=1")
        self.assertEqual(seen["cookie"], "a=b")
        self.assertEqual(seen["host"], f"127.0.0.1:{self.app.port}")
        self.assertEqual(seen["forwarded_for"], "127.0.0.1")
        self.assertEqual(seen["forwarded_host"], f"127.0.0.1:{server.port}")
        self.assertTrue(server.wait_for_line(
            r"^Proxying GET /api/hello to " + self.app.url() + r"/api/hello: 200, \d+ bytes in "
            r"\d+ ms$"))

    def test_flags_apply_to_the_rule_they_name(self):
        server = self.start_server(self.root, "--proxy", "/api=" + self.app.url(),
                                   "--proxy", "/plain=" + self.app.url("/api"),
                                   "--proxy-keep-host=/api")
        cases = [
            # path, the Host the back-end saw
            ("/api/hello", f"127.0.0.1:{server.port}"),
            ("/plain/hello", f"127.0.0.1:{self.app.port}"),
        ]
        for path, host in cases:
            with self.subTest(path=path):
                status, _, body = self.request(server, "GET", path)
                self.assertEqual(status, 200)
                self.assertEqual(json.loads(body)["host"], host)
        # A flag for a rule that is not there stops the start.
        refused = subprocess.run(
            [serve.SERVE, "--port", "0", "--root", self.root, "--proxy",
             "/api=" + self.app.url(), "--proxy-insecure=/apj"],
            capture_output=True, timeout=30, check=False)
        self.assertEqual(refused.returncode, 2)
        self.assertIn(b"--proxy-insecure=/apj: no --proxy rule has the prefix /apj",
                      refused.stderr)

    def test_answers_pass_unchanged(self):
        server = self.serve()
        status, headers, _ = self.request(server, "GET", "/api/login")
        self.assertEqual(status, 200)
        self.assertEqual(headers.get_all("Set-Cookie"),
                         ["session=abc; Path=/; HttpOnly", "theme=dark; Path=/"])
        status, headers, _ = self.request(server, "GET", "/api/old")
        self.assertEqual((status, headers["Location"]), (302, "/api/new?x=1"))
        status, headers, body = self.request(server, "GET", "/api/slow")
        self.assertEqual(status, 200)
        self.assertEqual(body, b"".join(b"piece %d\n" % i for i in range(5)))
        status, _, body = self.request(server, "PUT", "/api/upload", body=b"z" * 300000)
        self.assertEqual((status, json.loads(body)), (200, {"received": 300000}))
        # A token for the back-end is its business, not a login here.
        _, _, body = self.request(server, "GET", "/api/hello",
                                  headers={"Authorization": "Bearer t0k3n"})
        self.assertEqual(json.loads(body)["authorization"], "Bearer t0k3n")

    def test_a_large_body_streams_in_bounded_memory(self):
        # A sanitizer build sets freed memory aside for a while (256 MiB by
        # default) to catch its use after the free; that is no growth of the
        # server's own.
        options = os.environ.get("ASAN_OPTIONS", "")
        quarantine = "quarantine_size_mb=4:thread_local_quarantine_size_kb=256"
        with mock.patch.dict(os.environ,
                             {"ASAN_OPTIONS": f"{options}:{quarantine}" if options else quarantine}):
            server = self.serve()
        # Warmed up, so that the baseline includes the threads and buffers
        # any proxied answer uses.
        self.assertEqual(self.request(server, "GET", "/api/hello")[0], 200)
        before = resident_kib(server.process.pid)
        connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
        try:
            connection.request("GET", "/api/big")
            response = connection.getresponse()
            self.assertEqual(response.status, 200)
            received = 0
            peak = before
            while True:
                block = response.read(1024 * 1024)
                if not block:
                    break
                received += len(block)
                peak = max(peak, resident_kib(server.process.pid))
        finally:
            connection.close()
        self.assertEqual(received, BIG)
        # Held whole, the body alone would add 100 MiB.
        self.assertLess(peak - before, 24 * 1024, f"VmRSS grew from {before} to {peak} KiB")

    def test_an_upstream_down_or_silent_gives_502_or_504(self):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            free = probe.getsockname()[1]
        server = self.start_server(self.root, "--proxy", f"/down=http://127.0.0.1:{free}",
                                   "--proxy", "/api=" + self.app.url(), "--proxy-timeout", "1")
        status, _, body = self.request(server, "GET", "/down/x")
        self.assertEqual(status, 502)
        self.assertIn(f"http://127.0.0.1:{free}".encode(), body)
        started = time.monotonic()
        status, _, body = self.request(server, "GET", "/api/silent")
        self.assertEqual(status, 504)
        self.assertLess(time.monotonic() - started, 3.5)
        self.assertIn(self.app.url().encode(), body)

    def test_websocket_echo_through_the_proxy(self):
        import websockets.client
        echo = EchoSocket()
        self.addCleanup(echo.close)
        server = self.start_server(self.root, "--proxy", f"/ws=http://127.0.0.1:{echo.port}")

        async def talk():
            async with websockets.client.connect(f"ws://127.0.0.1:{server.port}/ws/echo",
                                                 open_timeout=10, close_timeout=5) as peer:
                replies = []
                for text in ["one", "two", "x" * 100000]:
                    await peer.send(text)
                    replies.append(await asyncio.wait_for(peer.recv(), 10))
                return replies

        self.assertEqual(asyncio.run(talk()), ["echo: one", "echo: two", "echo: " + "x" * 100000])

    def test_live_reload_script_goes_into_proxied_pages(self):
        server = self.serve("--live-reload")
        status, headers, body = self.request(server, "GET", "/api/page")
        self.assertEqual(status, 200)
        self.assertIn(b'<script src="/.corvane/live.js"></script></body>', body)
        self.assertIn(b"from the back-end", body)
        # JSON is left as it came.
        _, _, body = self.request(server, "GET", "/api/hello")
        self.assertNotIn(b"live.js", body)


if __name__ == "__main__":
    unittest.main()
