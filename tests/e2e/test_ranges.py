"""Byte ranges with real clients: a browser seeking in a video, curl
resuming a download, and the exact answers to each kind of Range header."""

import hashlib
import json
import os
import re
import subprocess
import unittest

from browser import dump_dom, find_chromium
from serve import ServeTestCase, exchange, validator_lines, whole_file_lines

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
CONTENT = bytes(range(256)) * 4  # 1024 bytes, every offset distinguishable

VIDEO_PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>video</title>
<script type="module">
const video = document.getElementById("clip");
const result = document.getElementById("result");
const once = (name) => new Promise((done) => video.addEventListener(name, done, { once: true }));
if (video.readyState < 1) await once("loadedmetadata");
const seeked = once("seeked");
video.currentTime = 15;
await seeked;
const ranges = [];
for (let i = 0; i < video.seekable.length; ++i)
  ranges.push([video.seekable.start(i), video.seekable.end(i)]);
result.textContent = JSON.stringify({ duration: video.duration, seekable: ranges,
                                      currentTime: video.currentTime });
</script></head><body>
<video id="clip" src="/media/clip.webm" preload="auto" muted></video>
<pre id="result">pending</pre></body></html>
"""


def get_with(port, *headers):
    lines = b"".join(header.encode() + b"\r\n" for header in headers)
    return exchange(port, b"GET /file.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + lines +
                    b"\r\n")


class RangeAnswersTest(ServeTestCase):
    def setUp(self):
        super().setUp()
        self.root = self.path("site")
        self.write("site/file.bin", CONTENT)
        self.write("site/empty.bin", b"")
        self.server = self.start_server(self.root)

    def whole(self, content=CONTENT):
        return (b"HTTP/1.1 200 OK\r\n" + whole_file_lines(self.path("site/file.bin")) +
                b"Server: CorvaneWebServer/1.0\r\n"
                b"Content-Type: application/octet-stream\r\nContent-Length: " +
                str(len(content)).encode() + b"\r\n\r\n" + content)

    def partial(self, first, last):
        return (b"HTTP/1.1 206 Partial Content\r\n" + validator_lines(self.path("site/file.bin")) +
                b"Accept-Ranges: bytes\r\n"
                b"Content-Range: bytes " + f"{first}-{last}/{len(CONTENT)}".encode() +
                b"\r\nServer: CorvaneWebServer/1.0\r\n"
                b"Content-Type: application/octet-stream\r\nContent-Length: " +
                str(last - first + 1).encode() + b"\r\n\r\n" + CONTENT[first:last + 1])

    def test_each_kind_of_range_header(self):
        validators = validator_lines(self.path("site/file.bin")).decode()
        tag = re.search(r"ETag: (.*)\r\n", validators).group(1)
        date = re.search(r"Last-Modified: (.*)\r\n", validators).group(1)
        cases = [
            ("no Range header", [], self.whole()),
            ("closed range", ["Range: bytes=10-19"], self.partial(10, 19)),
            ("first byte", ["Range: bytes=0-0"], self.partial(0, 0)),
            ("last byte", ["Range: bytes=1023-1023"], self.partial(1023, 1023)),
            ("open end", ["Range: bytes=1000-"], self.partial(1000, 1023)),
            ("end clipped", ["Range: bytes=1020-5000"], self.partial(1020, 1023)),
            ("suffix", ["Range: bytes=-24"], self.partial(1000, 1023)),
            ("browser's first request", ["Range: bytes=0-"], self.partial(0, 1023)),
            ("no range", ["Range: bytes="], self.whole()),
            ("end before start", ["Range: bytes=5-2"], self.whole()),
            ("not numbers", ["Range: bytes=a-b"], self.whole()),
            ("another unit", ["Range: items=0-1"], self.whole()),
            ("two ranges", ["Range: bytes=0-1,5-6"], self.whole()),
            ("If-Range with another tag", ["Range: bytes=0-1", 'If-Range: "x"'], self.whole()),
            ("If-Range with the file's tag", ["Range: bytes=0-1", f"If-Range: {tag}"],
             self.partial(0, 1)),
            ("If-Range with the file's date", ["Range: bytes=0-1", f"If-Range: {date}"],
             self.partial(0, 1)),
        ]
        for name, headers, expected in cases:
            with self.subTest(name):
                self.assertEqual(get_with(self.server.port, *headers), expected)

    def test_unsatisfiable_ranges_answer_416(self):
        for path, size in (("/file.bin", len(CONTENT)), ("/empty.bin", 0)):
            with self.subTest(path):
                response = exchange(self.server.port, f"GET {path} HTTP/1.1\r\nRange: bytes="
                                    f"{size}-\r\nConnection: close\r\n\r\n".encode())
                head, _, body = response.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 416 Range Not Satisfiable\r\n"), head)
                self.assertIn(f"\r\nContent-Range: bytes */{size}".encode(), head)
                self.assertIn(b"\r\nContent-Type: text/html\r\n", head)
                self.assertIn(f"\r\nContent-Length: {len(body)}\r\n".encode(), head + b"\r\n")
                self.assertIn(b"Range Not Satisfiable", body)

    def test_head_and_post_ignore_the_range(self):
        head = exchange(self.server.port,
                        b"HEAD /file.bin HTTP/1.1\r\nRange: bytes=0-1\r\nConnection: close\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
        self.assertIn(b"Content-Length: 1024\r\n", head)
        post = exchange(self.server.port, b"POST /file.bin HTTP/1.1\r\nRange: bytes=0-1\r\n"
                        b"Content-Length: 0\r\nConnection: close\r\n\r\n")
        self.assertEqual(post, self.whole())

    def test_log_line_reports_the_bytes_sent(self):
        get_with(self.server.port, "Range: bytes=100-199")
        self.assertIsNotNone(self.server.wait_for_line(
            r"^Serving file .*file\.bin \(1024 bytes / 100 bytes sent\) to 127\.0\.0\.1:\d+$"))


class ResumeTest(ServeTestCase):
    def test_curl_resumes_an_interrupted_download(self):
        content = os.urandom(10 << 20)
        self.write("site/big.bin", content)
        server = self.start_server(self.path("site"))
        target = self.path("download.bin")
        with open(target, "wb") as partial:
            partial.write(content[:3 << 20])
        subprocess.run(["curl", "--silent", "--show-error", "--fail", "-C", "-", "-o", target,
                        server.url("/big.bin")], check=True, timeout=60)
        with open(target, "rb") as stream:
            self.assertEqual(hashlib.sha256(stream.read()).hexdigest(),
                             hashlib.sha256(content).hexdigest())
        self.assertIsNotNone(server.wait_for_line(
            r"^Serving file .*big\.bin \(10485760 bytes / 7340032 bytes sent\)"))


@unittest.skipUnless(find_chromium() or os.environ.get("CI"),
                     "Chromium is not installed (scripts/setup installs it)")
class VideoSeekTest(ServeTestCase):
    def test_browser_seeks_in_a_video(self):
        self.write("site/video.html", VIDEO_PAGE)
        with open(os.path.join(DATA, "clip-20s.webm"), "rb") as clip:
            self.write("site/media/clip.webm", clip.read())
        server = self.start_server(self.path("site"))
        dom, errors = dump_dom(server.url("/video.html"), "--autoplay-policy=no-user-gesture-required")
        found = re.search(r'<pre id="result">(.*?)</pre>', dom, re.S)
        self.assertIsNotNone(found, errors[-3000:])
        observed = json.loads(found.group(1))
        self.assertAlmostEqual(observed["duration"], 20.0, delta=0.5)
        self.assertEqual(len(observed["seekable"]), 1, observed)
        self.assertAlmostEqual(observed["seekable"][0][0], 0.0, delta=0.01)
        self.assertAlmostEqual(observed["seekable"][0][1], observed["duration"], delta=0.01)
        self.assertAlmostEqual(observed["currentTime"], 15.0, delta=0.5)


if __name__ == "__main__":
    unittest.main()
