"""WebSockets through the proxy over HTTP/2: a stream opened with CONNECT and
":protocol" websocket becomes an upgrade to the back-end, and its DATA
frames carry the socket's bytes both ways. The WebSocket frames are made
and read by hand, so a byte lost, doubled or reordered on either way shows."""

import http.server
import os
import queue
import struct
import time
import unittest
from unittest import mock

from test_http2 import NEEDS_H2, Http2Fixture
from test_proxy import BackEnd, EchoSocket, resident_kib

try:
    import h2.events
    import h2.settings
except ImportError:
    h2 = None


# What /ws/flood sends at once: more than any buffer of the server should
# hold, in binary messages of one MiB (ten bytes of frame head each).
FLOOD_MESSAGES = 48
FLOOD_BYTES = FLOOD_MESSAGES * (2**20 + 10)


def client_frame(opcode, payload):
    """One final frame as a client sends it: masked."""
    mask = os.urandom(4)
    head = bytes([0x80 | opcode])
    if len(payload) < 126:
        head += bytes([0x80 | len(payload)])
    elif len(payload) < 65536:
        head += bytes([0x80 | 126]) + struct.pack("!H", len(payload))
    else:
        head += bytes([0x80 | 127]) + struct.pack("!Q", len(payload))
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def server_frames(data):
    """The whole unmasked frames at the start of data, and what is left."""
    frames = []
    while len(data) >= 2:
        length = data[1] & 0x7F
        at = 2
        if length == 126:
            if len(data) < 4:
                break
            length, at = struct.unpack("!H", data[2:4])[0], 4
        elif length == 127:
            if len(data) < 10:
                break
            length, at = struct.unpack("!Q", data[2:10])[0], 10
        if data[1] & 0x80 or len(data) < at + length:
            break
        frames.append((data[0] & 0x0F, data[at:at + length]))
        data = data[at + length:]
    return frames, data


class EchoBackEnd(EchoSocket):
    """python3-websockets echoing every message; each connection's end is
    put in `ended`, so a test sees the proxy let go of the back-end."""

    def __init__(self):
        self.ended = queue.Queue()
        self.paths = queue.Queue()
        super().__init__(subprotocols=["chat"])

    async def serve_socket(self, socket_, path=None):
        import websockets.exceptions
        path = path if path is not None else socket_.path
        self.paths.put(path)
        if path == "/ws/flood":
            for _ in range(FLOOD_MESSAGES):
                await socket_.send(bytes(2**20))
        try:
            async for message in socket_:
                await socket_.send("echo: " + message)
        except websockets.exceptions.ConnectionClosed:
            pass  # a tunnel ended without a close frame
        finally:
            self.ended.put(True)


class NoUpgrades(http.server.BaseHTTPRequestHandler):
    """A back-end that does not do WebSockets: every request gets 403."""

    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        body = b"no sockets here"
        self.send_response(403)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class PageInstead(NoUpgrades):
    """A back-end that answers an upgrade with a page and does not switch."""

    def do_GET(self):
        body = b"<html>a page, not a socket</html>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


@NEEDS_H2
class ProxyHttp2Test(Http2Fixture):
    def setUp(self):
        super().setUp()
        self.write("site/index.html", "<html><body>local</body></html>")
        self.echo = EchoBackEnd()
        self.addCleanup(self.echo.close)
        self.plain = BackEnd(NoUpgrades)
        self.addCleanup(self.plain.close)
        self.page = BackEnd(PageInstead)
        self.addCleanup(self.page.close)
        # Connections whose server SETTINGS came.
        self.settled = []

    def serve_with_rule(self):
        return self.start_tls_server("--proxy", f"/ws=http://127.0.0.1:{self.echo.port}",
                                     "--proxy", "/plain=" + self.plain.url(),
                                     "--proxy", "/page=" + self.page.url())

    def server_settings(self, client, connection):
        events, _ = self.read_events(
            client, connection,
            lambda events: any(isinstance(e, h2.events.RemoteSettingsChanged) for e in events))
        changed = next(e for e in events if isinstance(e, h2.events.RemoteSettingsChanged))
        return {code: setting.new_value for code, setting in changed.changed_settings.items()}

    def open_tunnel(self, server, client, connection, path="/ws/echo", protocol="websocket",
                    extra=()):
        # Extended CONNECT waits for the server's SETTINGS, as browsers do.
        if connection not in self.settled:
            self.server_settings(client, connection)
            self.settled.append(connection)
        stream = connection.get_next_available_stream_id()
        connection.send_headers(stream, [
            (":method", "CONNECT"), (":protocol", protocol), (":scheme", "https"),
            (":path", path), (":authority", f"localhost:{server.port}"),
            ("sec-websocket-version", "13"), ("origin", f"https://localhost:{server.port}"),
            *extra])
        client.sendall(connection.data_to_send())
        events, ended = self.read_events(
            client, connection, lambda events: any(
                isinstance(e, (h2.events.ResponseReceived, h2.events.StreamReset))
                and e.stream_id == stream for e in events))
        self.assertFalse(ended, events)
        answer = next(e for e in events if getattr(e, "stream_id", None) == stream)
        headers = dict(getattr(answer, "headers", None) or [])
        return stream, headers, events

    def echo_round(self, client, connection, stream, data, received):
        """Sends data as the stream's window lets it go, acknowledging what
        comes meanwhile, until the answer holds whole frames."""
        end = time.monotonic() + 30
        while True:
            while data and (window := min(connection.local_flow_control_window(stream),
                                          connection.max_outbound_frame_size)) > 0:
                connection.send_data(stream, data[:window])
                data = data[window:]
            client.sendall(connection.data_to_send())
            frames, rest = server_frames(received)
            if frames and not data:
                return frames, rest
            self.assertLess(time.monotonic(), end, f"{len(data)} bytes unsent")
            client.settimeout(max(0.1, end - time.monotonic()))
            incoming = client.recv(65536)
            self.assertTrue(incoming, "the server closed the connection")
            for event in connection.receive_data(incoming):
                self.assertFalse(isinstance(event, (h2.events.StreamEnded, h2.events.StreamReset))
                                 and event.stream_id == stream, event)
                if isinstance(event, h2.events.DataReceived) and event.stream_id == stream:
                    received += event.data
                    connection.acknowledge_received_data(event.flow_controlled_length, stream)

    def take_data(self, client, connection, stream, end, size=65536):
        """One read from the server before end: the stream's data in it,
        acknowledged so that the stream's window opens again."""
        client.settimeout(max(0.1, end - time.monotonic()))
        incoming = client.recv(size)
        self.assertTrue(incoming, "the server closed the connection")
        data = b""
        for event in connection.receive_data(incoming):
            if isinstance(event, h2.events.DataReceived) and event.stream_id == stream:
                data += event.data
                connection.acknowledge_received_data(event.flow_controlled_length, stream)
        client.sendall(connection.data_to_send())
        return data

    def send(self, client, connection, stream, data, end=False):
        connection.send_data(stream, data, end_stream=end)
        client.sendall(connection.data_to_send())

    def test_settings_offer_tunnels_only_with_a_rule(self):
        # A server without rules keeps the SETTINGS it had; with one, the
        # browser is told it may open WebSockets over the connection.
        cases = [("no rule", [], None),
                 ("a rule", ["--proxy", f"/ws=http://127.0.0.1:{self.echo.port}"], 1)]
        for name, arguments, expected in cases:
            with self.subTest(name):
                server = self.start_tls_server(*arguments)
                client, connection = self.h2_client(server)
                settings = self.server_settings(client, connection)
                self.assertEqual(
                    settings.get(h2.settings.SettingCodes.ENABLE_CONNECT_PROTOCOL), expected)
                self.assertIn(h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS, settings)

    def test_messages_echo_both_ways_while_other_streams_are_served(self):
        server = self.serve_with_rule()
        client, connection = self.h2_client(server)
        # The subprotocol the back-end chose comes back to the client.
        stream, headers, _ = self.open_tunnel(
            server, client, connection, extra=[("sec-websocket-protocol", "other, chat")])
        self.assertEqual(headers.get(b":status"), b"200", headers)
        self.assertEqual(headers.get(b"sec-websocket-protocol"), b"chat", headers)
        self.assertNotIn(b"sec-websocket-accept", headers)
        self.assertEqual(self.echo.paths.get(timeout=10), "/ws/echo")
        # Sizes either side of each length form, the first bytes in a DATA
        # frame of their own; the largest needs the stream's window opened
        # again and again both ways.
        messages = ["a", "x" * 125, "y" * 126, "z" * 3000, "w" * 65536, "v" * 400000, "last"]
        received = b""
        for message in messages:
            frame = client_frame(0x1, message.encode())
            self.send(client, connection, stream, frame[:3])
            frames, received = self.echo_round(client, connection, stream, frame[3:], received)
            self.assertEqual(frames, [(0x1, ("echo: " + message).encode())], len(message))
        # A page on the same connection while the tunnel stays open.
        page = connection.get_next_available_stream_id()
        connection.send_headers(page, self.request_headers(server, "/index.html"), end_stream=True)
        client.sendall(connection.data_to_send())
        events, ended = self.read_events(client, connection, lambda events: any(
            isinstance(e, h2.events.StreamEnded) and e.stream_id == page for e in events))
        self.assertFalse(ended)
        body = b"".join(e.data for e in events
                        if isinstance(e, h2.events.DataReceived) and e.stream_id == page)
        self.assertEqual(body, b"<html><body>local</body></html>")
        self.assertFalse(any(isinstance(e, (h2.events.StreamEnded, h2.events.StreamReset))
                             and e.stream_id == stream for e in events), events)

    def test_padded_frames_keep_the_windows_open(self):
        # Padding counts against the windows like data but never reaches the
        # back-end: were it not given back, the windows would close after
        # some hundred padded messages and the tunnel would stall.
        server = self.serve_with_rule()
        client, connection = self.h2_client(server)
        stream, headers, _ = self.open_tunnel(server, client, connection)
        self.assertEqual(headers.get(b":status"), b"200", headers)
        pad = 255
        count = 600
        received = b""
        echoed = []
        end = time.monotonic() + 60
        for number in range(count):
            frame = client_frame(0x1, str(number).encode())
            while connection.local_flow_control_window(stream) < len(frame) + pad + 1:
                self.assertLess(time.monotonic(), end, f"the windows closed at message {number}")
                received += self.take_data(client, connection, stream, end)
            connection.send_data(stream, frame, pad_length=pad)
            client.sendall(connection.data_to_send())
        while len(echoed) < count:
            frames, received = server_frames(received)
            echoed += [payload for _, payload in frames]
            if len(echoed) >= count:
                break
            self.assertLess(time.monotonic(), end, f"{len(echoed)} echoes")
            received += self.take_data(client, connection, stream, end)
        self.assertEqual(echoed, [f"echo: {n}".encode() for n in range(count)])

    def test_either_side_ending_ends_the_other(self):
        # Each way of ending: the stream ends toward the client and the
        # back-end's connection closes, and the connection serves on.
        ways = {
            "close frame": lambda c, h, s: self.send(c, h, s, client_frame(0x8, b"\x03\xe8")),
            "end of stream": lambda c, h, s: self.send(c, h, s, b"", end=True),
            "reset": lambda c, h, s: (h.reset_stream(s), c.sendall(h.data_to_send())),
        }
        server = self.serve_with_rule()
        client, connection = self.h2_client(server)
        for name, end in ways.items():
            with self.subTest(name):
                stream, headers, _ = self.open_tunnel(server, client, connection)
                self.assertEqual(headers.get(b":status"), b"200", headers)
                self.echo.paths.get(timeout=10)
                end(client, connection, stream)
                if name != "reset":
                    events, ended = self.read_events(client, connection, lambda events: any(
                        isinstance(e, (h2.events.StreamEnded, h2.events.StreamReset))
                        and e.stream_id == stream for e in events))
                    self.assertFalse(ended, events)
                self.assertTrue(self.echo.ended.get(timeout=10))
                self.assert_page_served(server, client, connection)

    def assert_page_served(self, server, client, connection):
        page = connection.get_next_available_stream_id()
        connection.send_headers(page, self.request_headers(server, "/index.html"), end_stream=True)
        client.sendall(connection.data_to_send())
        events, ended = self.read_events(client, connection, lambda events: any(
            isinstance(e, h2.events.StreamEnded) and e.stream_id == page for e in events))
        self.assertFalse(ended)
        answer = next(e for e in events
                      if isinstance(e, h2.events.ResponseReceived) and e.stream_id == page)
        self.assertEqual(dict(answer.headers)[b":status"], b"200")

    def test_tunnels_nobody_takes_are_refused(self):
        # No tunnel to the files (a GET there would send a page as if it
        # were the socket), none for a protocol we do not relay, a back-end's
        # refusal passes as it said it, and a page where the switch should
        # have come is a failed gateway, not an open tunnel.
        cases = [("a path no rule covers", "/index.html", "websocket", b"404"),
                 ("another protocol", "/ws/echo", "connect-udp", b"501"),
                 ("a back-end without sockets", "/plain/ws", "websocket", b"403"),
                 ("a back-end that answers with a page", "/page/ws", "websocket", b"502")]
        server = self.serve_with_rule()
        for name, path, protocol, status in cases:
            with self.subTest(name):
                client, connection = self.h2_client(server)
                stream, headers, events = self.open_tunnel(server, client, connection, path,
                                                           protocol)
                self.assertEqual(headers.get(b":status"), status, events)
        self.assertTrue(self.echo.paths.empty())

    def test_tunnels_do_not_hold_up_pages_and_past_their_bound_get_503(self):
        # More tunnels than a connection runs ordinary requests at once:
        # pages still come beside them, and one past the bound is refused
        # rather than left waiting.
        server = self.serve_with_rule()
        client, connection = self.h2_client(server)
        statuses = [self.open_tunnel(server, client, connection)[1].get(b":status")
                    for _ in range(33)]
        self.assertEqual(statuses, [b"200"] * 32 + [b"503"])
        self.assert_page_served(server, client, connection)

    def test_a_flooding_back_end_is_held_back_not_buffered(self):
        # The back-end sends far more than the client has taken: the server
        # reads it only as the client's window lets it on, so its memory
        # stays far below what was sent. A sanitizer build sets freed
        # memory aside for a while; that is no growth of the server's own.
        options = os.environ.get("ASAN_OPTIONS", "")
        quarantine = "quarantine_size_mb=4:thread_local_quarantine_size_kb=256"
        with mock.patch.dict(os.environ,
                             {"ASAN_OPTIONS": f"{options}:{quarantine}" if options else quarantine}):
            server = self.serve_with_rule()
        client, connection = self.h2_client(server)
        # Warmed up: one tunnel's threads and buffers are in the baseline.
        self.open_tunnel(server, client, connection)
        self.echo.paths.get(timeout=10)
        before = resident_kib(server.process.pid)
        stream, headers, _ = self.open_tunnel(server, client, connection, "/ws/flood")
        self.assertEqual(headers.get(b":status"), b"200", headers)
        received = 0
        peak = before
        end = time.monotonic() + 120
        while received < FLOOD_BYTES:
            self.assertLess(time.monotonic(), end, f"{received} of {FLOOD_BYTES} bytes")
            received += len(self.take_data(client, connection, stream, end, 1 << 20))
            peak = max(peak, resident_kib(server.process.pid))
        self.assertEqual(received, FLOOD_BYTES)
        # Held whole, the messages alone would add 48 MiB.
        self.assertLess(peak - before, 16 * 1024, f"VmRSS grew from {before} to {peak} KiB")

    def test_a_stop_ends_an_open_tunnel(self):
        server = self.serve_with_rule()
        client, connection = self.h2_client(server)
        stream, headers, _ = self.open_tunnel(server, client, connection)
        self.assertEqual(headers.get(b":status"), b"200", headers)
        started = time.monotonic()
        self.assertEqual(server.stop(), 0)
        self.assertLess(time.monotonic() - started, 10)
        self.assertTrue(self.echo.ended.get(timeout=10))


if __name__ == "__main__":
    unittest.main()
