"""HTTP/2 over TLS end to end: curl and nghttp as clients, Python's h2 for
frames no well-behaved client sends. Every hostile connection must end with
its stream reset or the connection closed, with the server's memory
bounded, and the next client served."""

import gzip
import os
import re
import socket
import ssl
import subprocess
import time
import unittest

import serve
from test_https import HttpsFixture

try:
    import h2.config
    import h2.connection
    import h2.events
    import h2.exceptions
    import h2.settings
    import hpack
except ImportError:
    h2 = None

SMALL = [f"small file {i}\n".encode() * (i + 1) for i in range(24)]
BIG_SIZE = 3 * 1024 * 1024
TEXT = b"console.log('a line of script');\n" * 400
NEEDS_H2 = unittest.skipUnless(h2 or os.environ.get("CI"),
                               "Python's h2 is not installed (scripts/setup installs it)")


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        return int(re.search(r"VmRSS:\s+(\d+)", status.read()).group(1))


class Http2Fixture(HttpsFixture):
    def setUp(self):
        super().setUp()
        for i, content in enumerate(SMALL):
            self.write(f"site/s/{i}.txt", content)
        self.big = os.urandom(BIG_SIZE)
        self.write("site/big.bin", self.big)
        self.write("site/app.js", TEXT)

    def curl2(self, *arguments):
        return subprocess.run(["curl", "--http2", "--silent", "--show-error", "--cacert", self.ca,
                               "--max-time", "30", *arguments], capture_output=True, check=False)

    def url(self, server, path):
        return f"https://localhost:{server.port}{path}"

    def tls_socket(self, server, protocols=("h2",), timeout=20):
        context = ssl.create_default_context(cafile=self.ca)
        context.set_alpn_protocols(list(protocols))
        raw = socket.create_connection(("127.0.0.1", server.port), timeout=timeout)
        client = context.wrap_socket(raw, server_hostname="localhost")
        self.addCleanup(client.close)
        return client

    def h2_client(self, server, settings=None):
        """A connection that said its preface; the socket and the state."""
        client = self.tls_socket(server)
        self.assertEqual(client.selected_alpn_protocol(), "h2")
        connection = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        connection.initiate_connection()
        if settings:
            connection.update_settings(settings)
        client.sendall(connection.data_to_send())
        return client, connection

    def request_headers(self, server, path, method="GET"):
        return [(":method", method), (":path", path), (":scheme", "https"),
                (":authority", f"localhost:{server.port}")]

    def read_events(self, client, connection, until, deadline=20.0):
        """Events until until(events) holds or the server closes; the events
        and whether the connection ended."""
        events = []
        end = time.monotonic() + deadline
        while not until(events):
            client.settimeout(max(0.1, end - time.monotonic()))
            if time.monotonic() > end:
                self.fail(f"no end in {deadline} s: {events}")
            try:
                data = client.recv(65536)
            except (ConnectionResetError, BrokenPipeError, ssl.SSLError):
                return events, True
            if not data:
                return events, True
            try:
                events += connection.receive_data(data)
            except h2.exceptions.ProtocolError:
                return events, True
            if outgoing := connection.data_to_send():
                try:
                    client.sendall(outgoing)
                except (ConnectionResetError, BrokenPipeError, ssl.SSLError):
                    return events, True
        return events, False

    def assert_serves_next_client(self, server):
        answer = self.curl2("-w", "%{http_version}", "-o", os.devnull,
                            self.url(server, "/s/3.txt"))
        self.assertEqual(answer.stdout, b"2", answer.stderr)


class CurlAndNghttpTest(Http2Fixture):
    def test_many_urls_go_over_one_connection_with_the_files_bytes(self):
        # One handshake for every file: a server that answered h2 but closed
        # after each stream would make curl connect again.
        server = self.start_tls_server()
        urls = [self.url(server, f"/s/{i}.txt") for i in range(len(SMALL))]
        urls.append(self.url(server, "/big.bin"))
        answer = self.curl2("-w", "%{http_version} %{num_connects}\n", *urls)
        self.assertEqual(answer.returncode, 0, answer.stderr)
        # Only curl's own lines: the random bytes of big.bin may hold a line
        # that looks like one, and the last of curl's lines follows them on
        # the same line.
        rest = answer.stdout.replace(self.big, b"\n")
        counts = re.findall(rb"^2 (\d+)$", rest, re.MULTILINE)
        self.assertEqual(len(counts), len(urls))
        self.assertEqual(sum(int(count) for count in counts), 1)
        self.assertTrue(answer.stdout.startswith(SMALL[0]))
        for content in SMALL:
            self.assertIn(content, answer.stdout)
        self.assertIn(self.big, answer.stdout)
        self.assertIsNotNone(server.wait_for_line(r"^User logged in \(HTTP/2\)$"))
        for i in range(len(SMALL)):
            self.assertIsNotNone(server.wait_for_line(rf"^Command GET /s/{i}\.txt received from "))
            self.assertIsNotNone(server.wait_for_line(rf"^Serving file .*/s/{i}\.txt "))
        self.assertEqual(sum(line.startswith("User logged in") for line in server.output()), 1)

    def test_what_http_1_1_does_works_over_http2(self):
        credentials = self.path("credentials")
        with open(credentials, "w") as file:
            file.write("ann\nsecret-7\n")
        server = self.start_tls_server("--compress", "--sessions", "--auth", "--credentials-file",
                                       credentials)
        tag = None
        login = ("--user", "ann:secret-7")
        whole = self.curl2(*login, "--include", self.url(server, "/s/5.txt"))
        self.assertTrue(whole.stdout.startswith(b"HTTP/2 200"), whole.stdout)
        tag = re.search(rb"(?im)^etag: (.+?)\r$", whole.stdout).group(1).decode()
        cases = [
            ("range", [*login, "--range", "2-9"], "/s/5.txt", b"206", SMALL[5][2:10]),
            ("unchanged", [*login, "-H", f"If-None-Match: {tag}"], "/s/5.txt", b"304", b""),
            ("no credentials", [], "/s/5.txt", b"401", None),
            ("wrong credentials", ["--user", "ann:wrong"], "/s/5.txt", b"401", None),
            ("missing", login, "/nothing-here.txt", b"404", None),
            ("post", [*login, "--data", "a=1"], "/s/1.txt", b"200", SMALL[1]),
        ]
        for name, options, path, status, body in cases:
            with self.subTest(name):
                answer = self.curl2("--include", *options, self.url(server, path))
                self.assertEqual(answer.returncode, 0, answer.stderr)
                head, _, got = answer.stdout.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/2 " + status), head)
                # Headers HTTP/2 forbids never reach the client.
                self.assertNotRegex(head.lower(), rb"\r\n(connection|keep-alive|"
                                                  rb"transfer-encoding):")
                if body is not None:
                    self.assertEqual(got, body)
        # Compressed as it goes (no length known ahead), then from the cache;
        # both arrive whole.
        for _ in range(2):
            answer = self.curl2(*login, "--include", "-H", "Accept-Encoding: gzip",
                                self.url(server, "/app.js"))
            head, _, got = answer.stdout.partition(b"\r\n\r\n")
            self.assertIn(b"content-encoding: gzip", head)
            self.assertEqual(gzip.decompress(got), TEXT)
        # The session page sets its cookie, and the cookie names the session
        # on the next stream.
        jar = self.path("jar")
        first = self.curl2(*login, "-c", jar, "--include", self.url(server, "/session"))
        self.assertIn(b"set-cookie: CWHTTPSESSIONID=", first.stdout)
        again = self.curl2(*login, "-b", jar, "--include", self.url(server, "/session"))
        self.assertNotIn(b"set-cookie:", again.stdout.lower())

    def test_nghttp_concurrent_streams_and_a_slow_reader(self):
        server = self.start_tls_server()
        paths = [f"/s/{i}.txt" for i in range(len(SMALL))] + [f"/big.bin?{i}" for i in range(4)]
        # Every URL at once, as streams of one connection.
        answer = subprocess.run(
            ["nghttp", "--no-verify-peer", "--stat", "--null-out",
             *[self.url(server, path) for path in paths]],
            capture_output=True, timeout=60, check=False)
        self.assertEqual(answer.returncode, 0, answer.stderr)
        stats = re.findall(rb"\s200\s+(\S+)\s+(/\S+)", answer.stdout)
        self.assertEqual(sorted(path.decode() for _, path in stats), sorted(paths))
        # A window of 1 KiB per stream: many small pieces, the same bytes.
        slow = subprocess.run(
            ["nghttp", "--no-verify-peer", "--window-bits", "10", self.url(server, "/big.bin"),
             ], capture_output=True, timeout=120, check=False)
        self.assertEqual(slow.returncode, 0, slow.stderr)
        self.assertEqual(slow.stdout, self.big)

    def test_without_http2_the_connection_speaks_http_1_1(self):
        server = self.start_tls_server("--no-http2")
        answer = self.curl2("-w", "%{http_version}", "-o", os.devnull, self.url(server, "/"))
        self.assertEqual(answer.stdout, b"1.1", answer.stderr)
        self.assertIsNotNone(server.wait_for_line(r"^User logged in$"))
        self.assertFalse(any("HTTP/2" in line for line in server.output()))


@NEEDS_H2
class HandMadeFramesTest(Http2Fixture):
    def test_a_stream_stalled_by_its_window_holds_up_no_other(self):
        server = self.start_tls_server()
        client, connection = self.h2_client(server)
        connection.send_headers(1, self.request_headers(server, "/big.bin"), end_stream=True)
        client.sendall(connection.data_to_send())
        events, ended = self.read_events(
            client, connection,
            lambda events: sum(len(e.data) for e in events if isinstance(e, h2.events.DataReceived))
            >= 65535 - 16384)
        self.assertFalse(ended)
        # The big file's stream gets no more window; the connection's opens
        # so that another stream can be answered.
        connection.increment_flow_control_window(1 << 20)
        connection.send_headers(3, self.request_headers(server, "/s/7.txt"), end_stream=True)
        client.sendall(connection.data_to_send())
        events, ended = self.read_events(
            client, connection,
            lambda events: any(isinstance(e, h2.events.StreamEnded) and e.stream_id == 3
                               for e in events))
        self.assertFalse(ended)
        body = b"".join(e.data for e in events
                        if isinstance(e, h2.events.DataReceived) and e.stream_id == 3)
        self.assertEqual(body, SMALL[7])

    def test_hostile_connections_end_and_the_next_client_is_served(self):
        server = self.start_tls_server()
        self.assert_serves_next_client(server)
        before = resident_kib(server.process.pid)

        def malformed(client, connection):
            # A SETTINGS frame whose length is not a multiple of six.
            client.sendall(b"\x00\x00\x05\x04\x00\x00\x00\x00\x00" + b"\x00" * 5)

        def data_on_stream_zero(client, connection):
            client.sendall(b"\x00\x00\x01\x00\x00\x00\x00\x00\x00x")

        def reset_after_headers(client, connection):
            for stream in range(1, 4001, 2):
                connection.send_headers(stream, self.request_headers(server, "/s/1.txt"),
                                        end_stream=True)
                connection.reset_stream(stream)
            client.sendall(connection.data_to_send())

        def continuation_without_end(client, connection):
            block = hpack.Encoder().encode(self.request_headers(server, "/s/1.txt"))
            frames = bytes([0, 0, len(block), 1, 0, 0, 0, 0, 1]) + block
            for _ in range(64):
                frames += b"\x00\x00\x0f\x09\x00\x00\x00\x00\x01" + b"\x40\x01a\x01b" * 3
            client.sendall(frames)

        def ping_flood(client, connection):
            # Pings whose answers the client never reads.
            ping = b"\x00\x00\x08\x06\x00\x00\x00\x00\x00" + b"p" * 8
            client.settimeout(20)
            try:
                for _ in range(200):
                    client.sendall(ping * 2000)
            except (ConnectionResetError, BrokenPipeError, ssl.SSLError, socket.timeout):
                pass

        def settings_flood(client, connection):
            frame = b"\x00\x00\x06\x04\x00\x00\x00\x00\x00" + b"\x00\x03\x00\x00\x00\x64"
            client.settimeout(20)
            try:
                for _ in range(200):
                    client.sendall(frame * 2000)
            except (ConnectionResetError, BrokenPipeError, ssl.SSLError, socket.timeout):
                pass

        for attack in (malformed, data_on_stream_zero, reset_after_headers,
                       continuation_without_end, ping_flood, settings_flood):
            with self.subTest(attack.__name__):
                client, connection = self.h2_client(server)
                attack(client, connection)
                events, ended = self.read_events(
                    client, connection,
                    lambda events: any(isinstance(e, h2.events.ConnectionTerminated)
                                       for e in events), deadline=30)
                self.assertTrue(ended or any(isinstance(e, h2.events.ConnectionTerminated)
                                             for e in events), events[-5:])
                self.assert_serves_next_client(server)
        # Streams reset before anyone took them ran no handler: far fewer
        # request lines than streams.
        self.assertLess(sum("Command GET /s/1.txt" in line for line in server.output()), 400)
        self.assertLess(resident_kib(server.process.pid) - before, 64 * 1024)

    def test_an_oversized_header_list_gets_431_and_the_connection_goes_on(self):
        server = self.start_tls_server()
        client, connection = self.h2_client(server)
        # Small on the wire, 4 MB once decoded: the same indexed field again
        # and again.
        bomb = self.request_headers(server, "/s/1.txt") + [("x-bomb", "b" * 4000)] * 1000
        connection.send_headers(1, bomb, end_stream=True)
        connection.send_headers(3, self.request_headers(server, "/s/2.txt"), end_stream=True)
        client.sendall(connection.data_to_send())
        events, ended = self.read_events(
            client, connection,
            lambda events: any(isinstance(e, h2.events.StreamEnded) and e.stream_id == 3
                               for e in events))
        self.assertFalse(ended)
        statuses = {e.stream_id: dict(e.headers)[b":status"] for e in events
                    if isinstance(e, h2.events.ResponseReceived)}
        self.assertEqual(statuses, {1: b"431", 3: b"200"})

    def test_a_window_that_never_opens_ends_the_connection(self):
        server = self.start_tls_server()
        client, connection = self.h2_client(
            server, {h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
        connection.send_headers(1, self.request_headers(server, "/big.bin"), end_stream=True)
        client.sendall(connection.data_to_send())
        started = time.monotonic()
        events, ended = self.read_events(client, connection, lambda events: False, deadline=60)
        self.assertTrue(ended)
        # The stall's time, as a kept connection's idle time (15 s).
        self.assertGreater(time.monotonic() - started, 10)
        self.assert_serves_next_client(server)

    def test_a_stop_says_goaway_to_every_connection(self):
        server = self.start_tls_server()
        clients = [self.h2_client(server) for _ in range(3)]
        for client, connection in clients:
            connection.send_headers(1, self.request_headers(server, "/s/1.txt"), end_stream=True)
            client.sendall(connection.data_to_send())
            self.read_events(client, connection, lambda events: any(
                isinstance(e, h2.events.StreamEnded) for e in events))
        started = time.monotonic()
        self.assertEqual(server.stop(), 0)
        self.assertLess(time.monotonic() - started, 5)
        for client, connection in clients:
            events, ended = self.read_events(client, connection, lambda events: False)
            self.assertTrue(ended)
            self.assertTrue(any(isinstance(e, h2.events.ConnectionTerminated) for e in events),
                            events)


if __name__ == "__main__":
    unittest.main()
