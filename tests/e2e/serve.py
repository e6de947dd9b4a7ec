"""The real corvane-serve as a separate process, for tests that drive it with
real clients. Every process is stopped by its PID when the fixture ends, also
when a test fails."""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
from email.utils import formatdate

SERVE = os.environ.get("CW_SERVE", "")
SOURCE_DIR = os.environ.get(
    "CW_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))

LISTENING = re.compile(r"^Listening for HTTP connections on [0-9.]+:(\d+)\.$")
LIVE_STREAM_REQUEST = r"^Command GET /\.corvane/live received from "
LIVE_STREAMS_OPEN = r"^Live reload streams open: \d+$"


def exchange(port, request, half_close=False):
    """Sends a raw request and reads until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as client:
        client.sendall(request)
        if half_close:
            client.shutdown(socket.SHUT_WR)
        received = b""
        while True:
            chunk = client.recv(65536)
            if not chunk:
                return received
            received += chunk


def validator_lines(path):
    """The Last-Modified, ETag and Cache-Control lines of a file answer,
    worked out here from the file's status as the server should."""
    info = os.stat(path)
    tag = f'"{info.st_dev:x}-{info.st_ino:x}-{info.st_size:x}-{info.st_mtime_ns:x}"'
    date = formatdate(info.st_mtime_ns // 1_000_000_000, usegmt=True)
    return (f"Last-Modified: {date}\r\nETag: {tag}\r\n".encode() +
            b"Cache-Control: no-cache\r\n")


def whole_file_lines(path):
    """The lines a whole file's 200 answer carries before the server's own:
    its validators, and that ranges may be asked for."""
    return validator_lines(path) + b"Accept-Ranges: bytes\r\n"


class ServeProcess:
    """corvane-serve on a port the system chooses; its output is collected
    line by line on a reader thread."""

    def __init__(self, root, *arguments, start_timeout=30.0, program=None):
        self.lines = []
        self._changed = threading.Condition()
        self._ended = False
        self.process = subprocess.Popen(
            [program or SERVE, "--port", "0", "--root", root, *arguments],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        line = self.wait_for_line(LISTENING, start_timeout)
        if line is None:
            self.kill()
            raise RuntimeError("corvane-serve did not start: " + "\n".join(self.lines))
        self.port = int(LISTENING.match(line).group(1))

    def _read(self):
        for raw in self.process.stdout:
            with self._changed:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._changed.notify_all()
        self.process.stdout.close()
        with self._changed:
            self._ended = True
            self._changed.notify_all()

    def wait_for_line(self, pattern, timeout=10.0, start=0):
        """The first line from index start on that matches; None when the
        output ends or the time runs out first."""
        index = self.wait_for_index(pattern, timeout, start)
        if index is None:
            return None
        with self._changed:
            return self.lines[index]

    def wait_for_index(self, pattern, timeout=10.0, start=0):
        """As wait_for_line, but the index of that line."""
        deadline = time.monotonic() + timeout
        with self._changed:
            index = start
            while True:
                while index < len(self.lines):
                    if re.search(pattern, self.lines[index]):
                        return index
                    index += 1
                remaining = deadline - time.monotonic()
                if self._ended or remaining <= 0:
                    return None
                self._changed.wait(remaining)

    def wait_for_stream(self, start=0, timeout=30.0):
        """The index of the first request for the live-reload stream from
        line start on, once the server reports that stream open, so that it
        sees the next change; None when either does not come in time."""
        deadline = time.monotonic() + timeout
        request = self.wait_for_index(LIVE_STREAM_REQUEST, timeout, start)
        if request is None:
            return None
        # The stream's thread reports the new count right after its request
        # line.
        if self.wait_for_index(LIVE_STREAMS_OPEN, max(0.0, deadline - time.monotonic()),
                               request + 1) is None:
            return None
        return request

    def output(self):
        with self._changed:
            return list(self.lines)

    def stop(self, timeout=15.0):
        """SIGTERM, as a terminal or a session manager would; the exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise
        self._reader.join(5)
        return status

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self._reader.join(5)

    def cpu_seconds(self):
        """User and system time the server process has used so far."""
        with open(f"/proc/{self.process.pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def url(self, path="/", scheme="http"):
        return f"{scheme}://127.0.0.1:{self.port}{path}"


class ServeTestCase(unittest.TestCase):
    """A temp folder per test, removed at its end, and servers stopped."""

    def setUp(self):
        if not SERVE or not os.access(SERVE, os.X_OK):
            self.fail("CW_SERVE must name the corvane-serve program")
        self.temp = tempfile.mkdtemp(prefix="cw-e2e-")
        self.addCleanup(shutil.rmtree, self.temp, True)

    def start_server(self, root, *arguments):
        server = ServeProcess(root, *arguments)
        self.addCleanup(server.kill)
        return server

    def path(self, *parts):
        return os.path.join(self.temp, *parts)

    def write(self, relative, content):
        target = self.path(relative)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        mode = "wb" if isinstance(content, bytes) else "w"
        with open(target, mode) as stream:
            stream.write(content)
        return target
