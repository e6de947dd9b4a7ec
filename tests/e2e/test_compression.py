"""--compress seen from outside: curl and Python's client over loopback get
bodies that the system's own decoders turn back into the file's exact bytes,
and headless Chromium over HTTPS renders a page and instantiates a
WebAssembly module from compressed answers."""

import gzip
import http.client
import os
import random
import re
import subprocess
import unittest

import test_https
from serve import ServeTestCase
from test_curl import curl, head_and_body


def decoder(*command):
    def decode(data):
        completed = subprocess.run(command, input=data, capture_output=True, timeout=60,
                                   check=False)
        if completed.returncode != 0:
            raise AssertionError(f"{command[0]} failed: {completed.stderr!r}")
        return completed.stdout
    return decode


# Decoders that share no code with the server's encoders.
DECODERS = {
    "br": decoder("brotli", "--decompress", "--stdout"),
    "zstd": decoder("zstd", "--decompress", "--stdout", "--quiet"),
    "gzip": gzip.decompress,
}
FLOOR = 1024


def text(size, seed):
    """Text of exactly size bytes that compresses as source code does, but
    not to nothing."""
    rng = random.Random(seed)
    words = ("const let return function this value index length push call object array "
             "string number if else for while").split()
    lines, total = [], 0
    while total < size:
        line = " ".join(rng.choice(words) for _ in range(rng.randint(2, 12)))
        line += f" {rng.randrange(100000)};\n"
        lines.append(line)
        total += len(line)
    return "".join(lines).encode()[:size]


def headers_of(head):
    """The header fields of a head, names in lower case."""
    fields = {}
    for line in head.split(b"\r\n")[1:]:
        if line:
            name, _, value = line.partition(b":")
            fields[name.decode().lower()] = value.strip().decode()
    return fields


def served_line(path, size, sent, coding=None):
    """The log line of a file answer; sent counts the body's bytes on the wire."""
    tail = f" sent as {coding})" if coding else " sent)"
    return (f"^Serving file {re.escape(path)} \\({size} bytes / {sent} bytes" +
            re.escape(tail) + r" to \S+$")


class RoundTripTest(ServeTestCase):
    FILES = {"empty.txt": b"", "one.txt": b"x", "1k.txt": text(1024, 1),
             "8m.txt": text(8 << 20, 8)}

    def setUp(self):
        super().setUp()
        self.root = self.path("site")
        for name, content in self.FILES.items():
            self.write(f"site/{name}", content)

    def served(self, name):
        return os.path.realpath(self.path("site", name))

    def test_each_coding_decodes_to_the_file_bytes_streamed_first_then_with_a_length(self):
        # A coder that drops or repeats a block, a chunked body cut short, a
        # cache holding other bytes than were streamed, or compression below
        # the floor would each show here.
        server = self.start_server(self.root, "--compress")
        logged = 0
        for coding, decode in DECODERS.items():
            for name, content in self.FILES.items():
                with self.subTest(coding=coding, file=name):
                    answers = []
                    for _ in range(2):
                        code, response = curl("--header", f"Accept-Encoding: {coding}",
                                              server.url("/" + name))
                        self.assertEqual(code, 0)
                        head, body = head_and_body(response)
                        answers.append((headers_of(head), body))
                    (first, first_body), (second, second_body) = answers
                    if len(content) < FLOOR:
                        for fields, body in answers:
                            self.assertNotIn("content-encoding", fields)
                            self.assertEqual(fields.get("content-length"), str(len(content)))
                            self.assertEqual(body, content)
                        expected = served_line(self.served(name), len(content), len(content))
                    else:
                        self.assertEqual(first.get("content-encoding"), coding)
                        self.assertEqual(first.get("transfer-encoding"), "chunked")
                        self.assertNotIn("content-length", first)
                        self.assertEqual(decode(first_body), content)
                        self.assertLess(len(first_body), len(content))
                        self.assertEqual(second.get("content-encoding"), coding)
                        self.assertNotIn("transfer-encoding", second)
                        self.assertEqual(second.get("content-length"), str(len(second_body)))
                        # The kept copy, or the one compressed again since,
                        # which is never larger.
                        self.assertEqual(decode(second_body), content)
                        self.assertLessEqual(len(second_body), len(first_body))
                        expected = [served_line(self.served(name), len(content), len(body),
                                                coding) for body in (first_body, second_body)]
                    if len(content) < FLOOR:
                        expected = [expected, expected]
                    for line in expected:
                        logged = server.wait_for_index(line, start=logged)
                        self.assertIsNotNone(logged, line)
                        logged += 1

    def test_a_kept_connection_carries_chunked_answers_and_the_requests_after_them(self):
        # A chunked body without its last chunk, or with bytes after it,
        # would stall or garble the next answer on the same connection.
        server = self.start_server(self.root, "--compress")
        connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
        try:
            for name, coding, framing in (("8m.txt", "br", "chunked"),
                                          ("1k.txt", "gzip", "chunked"),
                                          ("8m.txt", "br", "length"),
                                          ("one.txt", "br", "length")):
                with self.subTest(file=name, coding=coding, framing=framing):
                    connection.request("GET", "/" + name, headers={"Accept-Encoding": coding})
                    response = connection.getresponse()
                    body = response.read()
                    self.assertEqual(response.status, 200)
                    self.assertEqual(response.getheader("Transfer-Encoding") == "chunked",
                                     framing == "chunked")
                    if response.getheader("Content-Encoding"):
                        body = DECODERS[coding](body)
                    self.assertEqual(body, self.FILES[name])
        finally:
            connection.close()
        self.assertIsNotNone(server.wait_for_line(r"^User logged out$"))
        self.assertEqual(sum(1 for line in server.output() if line == "User logged in"), 1)


# A module exporting add(i32, i32) -> i32, written out by hand.
ADD_WASM = bytes([
    0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00,  # magic, version 1
    0x01, 0x07, 0x01, 0x60, 0x02, 0x7f, 0x7f, 0x01, 0x7f,  # type: (i32, i32) -> i32
    0x03, 0x02, 0x01, 0x00,  # function 0 has type 0
    0x07, 0x07, 0x01, 0x03, 0x61, 0x64, 0x64, 0x00, 0x00,  # export "add" = function 0
    0x0a, 0x09, 0x01, 0x07, 0x00, 0x20, 0x00, 0x20, 0x01, 0x6a, 0x0b,  # local 0 + local 1
])
WASM_PAGE = """<!doctype html><meta charset="utf-8"><title>wasm</title>
<script type="module">
let outcome;
try {
  const { instance } = await WebAssembly.instantiateStreaming(fetch("/Build/add.wasm.br"));
  outcome = String(instance.exports.add(19, 23));
} catch (error) { outcome = String(error); }
document.getElementById("result").textContent = outcome;
</script><pre id="result">pending</pre>
"""
# Comments that take the probe's stylesheet and module over the floor.
STYLE_PADDING = "/* a stylesheet of a real size compresses */\n" * 40
MODULE_PADDING = "// a module of a real size compresses\n" * 40


class CompressedPagesTest(test_https.HttpsBrowserTest):
    """The probe page of the browser tests, its stylesheet, module and font
    compressed, over TLS with the test authority trusted."""

    def setUp(self):
        super().setUp()
        for relative, padding in (("css/probe.css", STYLE_PADDING),
                                  ("js/probe.js", MODULE_PADDING)):
            with open(self.path("site", relative), "a") as stream:
                stream.write(padding)
        encoded = subprocess.run(["brotli", "--stdout"], input=ADD_WASM, capture_output=True,
                                 timeout=60, check=True).stdout
        self.wasm = self.write("site/Build/add.wasm.br", encoded)
        self.write("site/wasm.html", WASM_PAGE)

    def test_probe_page_renders_from_compressed_files_and_a_reload_revalidates_them(self):
        # A coded body the browser cannot decode breaks the style, the module
        # or the font; a tag per coding that If-None-Match does not match
        # would send every file again on the reload.
        server = self.start_tls_server("--compress")
        profile = self.path("profile")
        os.makedirs(profile)
        self.check_probe(server, scheme="https", profile=profile)
        for relative in ("css/probe.css", "js/probe.js", "fonts/probe.ttf"):
            size = os.path.getsize(self.path("site", relative))
            served = os.path.realpath(self.path("site", relative))
            pattern = (f"^Serving file {re.escape(served)} "
                       f"\\({size} bytes / \\d+ bytes sent as br\\) to ")
            self.assertIsNotNone(server.wait_for_line(pattern), relative)
        first = len(server.output())
        self.check_probe(server, scheme="https", profile=profile)
        self.assertEqual(self.served_since(server, first), [])

    def test_webassembly_module_from_a_precompressed_file_instantiates(self):
        # Streaming instantiation refuses a module without application/wasm,
        # and fails to compile one whose coding is not named.
        server = self.start_tls_server("--compress")
        self.assertEqual(self.load(server, "/wasm.html", scheme="https"), "42")
        size = os.path.getsize(self.wasm)
        logged = served_line(os.path.realpath(self.wasm), size, size, "br")
        self.assertIsNotNone(server.wait_for_line(logged), logged)

    # The identity pages are covered in test_browser and test_https.
    test_probe_page_over_https = None
    test_page_with_many_resources_over_https = None
    test_reload_revalidates_and_fetches_only_what_changed = None


if __name__ == "__main__":
    unittest.main()
