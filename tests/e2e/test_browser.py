"""A real browser loads pages from corvane-serve: the proof that MIME types
and file serving are right for what users do with local pages."""

import json
import os
import re
import struct
import sys
import unittest
import zlib

from browser import dump_dom, find_chromium
from serve import ServeTestCase

FONT_CANDIDATES = ("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",)


def png(width, height):
    """A small opaque PNG of the given size."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    rows = b"".join(b"\x00" + b"\x40\x80\xc0" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


# The module writes what it observed into #result; a stylesheet, script,
# image, font or JSON served with a wrong type or wrong bytes shows there.
PROBE_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>probe</title>
<link rel="stylesheet" href="/css/probe.css">
<script type="module" src="/js/probe.js"></script>
</head><body><p id="styled">styled</p><img id="picture" src="/img/picture.png" alt="">
<pre id="result">pending</pre></body></html>
"""
PROBE_STYLE = """@font-face { font-family: "ProbeFont"; src: url("/fonts/probe.ttf"); }
#styled { color: rgb(10, 20, 30); font-family: "ProbeFont"; }
"""
PROBE_MODULE = """import { describe } from "./describe.js";
const picture = document.getElementById("picture");
await (picture.complete ? Promise.resolve() : new Promise((done) => {
  picture.addEventListener("load", done); picture.addEventListener("error", done); }));
let fontStatus = "not loaded";
try { const faces = await document.fonts.load('16px "ProbeFont"');
      fontStatus = faces.length > 0 ? "loaded" : "none"; } catch (e) { fontStatus = String(e); }
const data = await (await fetch("/data/info.json")).json();
document.getElementById("result").textContent = JSON.stringify(describe({
  color: getComputedStyle(document.getElementById("styled")).color,
  image: [picture.naturalWidth, picture.naturalHeight],
  font: fontStatus,
  data,
}));
"""
DESCRIBE_MODULE = """export function describe(observed) { return { ...observed, module: "imported" }; }
"""
INFO = {"name": "corvane", "items": [1, 2, 3]}

MANY = 30
MANY_PAGE_HEAD = """<!doctype html><html><head><meta charset="utf-8"><title>many</title>
<script type="module">
window.addEventListener("load", () => {
  const images = [...document.images];
  const loaded = images.filter((image) => image.complete && image.naturalWidth === 2);
  document.getElementById("result").textContent = `${loaded.length}/${images.length}`;
});
</script></head><body><pre id="result">pending</pre>
"""


def result_of(dom):
    found = re.search(r'<pre id="result">(.*?)</pre>', dom, re.S)
    return found.group(1) if found else None


# CI always has it (scripts/setup installs it); elsewhere a missing browser
# skips rather than fails.
@unittest.skipUnless(find_chromium() or os.environ.get("CI"),
                     "Chromium is not installed (scripts/setup installs it)")
class BrowserTest(ServeTestCase):
    def setUp(self):
        super().setUp()
        self.root = self.path("site")
        self.write("site/probe.html", PROBE_PAGE)
        self.write("site/css/probe.css", PROBE_STYLE)
        self.write("site/js/probe.js", PROBE_MODULE)
        self.write("site/js/describe.js", DESCRIBE_MODULE)
        self.write("site/img/picture.png", png(7, 5))
        self.write("site/data/info.json", json.dumps(INFO))
        font = next((path for path in FONT_CANDIDATES if os.path.exists(path)), None)
        self.assertIsNotNone(font, "a TrueType font (fonts-dejavu-core) is needed")
        with open(font, "rb") as stream:
            self.write("site/fonts/probe.ttf", stream.read())
        images = "".join(f'<img src="/img/many{i}.png" alt="">\n' for i in range(MANY))
        self.write("site/many.html", MANY_PAGE_HEAD + images + "</body></html>\n")
        for i in range(MANY):
            self.write(f"site/img/many{i}.png", png(2, 2))

    home = None

    def load(self, server, page, *flags, scheme="http", profile=None):
        dom, errors = dump_dom(server.url(page, scheme), *flags, home=self.home, profile=profile)
        result = result_of(dom)
        self.assertIsNotNone(result, f"no result in the page; browser said:\n{errors[-3000:]}")
        return result

    def check_probe(self, server, *flags, scheme="http", profile=None):
        observed = json.loads(self.load(server, "/probe.html", *flags, scheme=scheme,
                                        profile=profile))
        self.assertEqual(observed, {"color": "rgb(10, 20, 30)", "image": [7, 5], "font": "loaded",
                                    "data": INFO, "module": "imported"})

    def check_many(self, server, *flags, scheme="http"):
        before = server.cpu_seconds()
        self.assertEqual(self.load(server, "/many.html", *flags, scheme=scheme),
                         f"{MANY}/{MANY}")
        # Reported, not asserted: time is measured by the benchmarks.
        print(f"\n{MANY + 1} resources over {scheme}: {server.cpu_seconds() - before:.3f} s of "
              "server CPU time", file=sys.stderr)
        served = sum(1 for line in server.output() if line.startswith("Serving file "))
        self.assertGreaterEqual(served, MANY + 1)

    def served_since(self, server, start):
        return [line.split()[2] for line in server.output()[start:]
                if line.startswith("Serving file ")]

    def test_reload_revalidates_and_fetches_only_what_changed(self):
        # A reload that fetched every file again would show as served-file
        # lines; one that trusted its cache without asking would miss the
        # changed stylesheet.
        server = self.start_server(self.root)
        profile = self.path("profile")
        os.makedirs(profile)
        self.check_probe(server, profile=profile)
        first = len(server.output())
        self.assertGreaterEqual(len(self.served_since(server, 0)), 6)

        self.check_probe(server, profile=profile)
        warm = len(server.output())
        self.assertEqual(self.served_since(server, first), [])
        self.assertTrue(any(line.startswith("Command GET /probe.html")
                            for line in server.output()[first:warm]))

        self.write("site/css/probe.css", PROBE_STYLE.replace("rgb(10, 20, 30)", "rgb(40, 50, 60)"))
        observed = json.loads(self.load(server, "/probe.html", profile=profile))
        self.assertEqual(observed["color"], "rgb(40, 50, 60)")
        self.assertEqual(self.served_since(server, warm), [self.path("site", "css", "probe.css")])

    def test_probe_page_over_http(self):
        self.check_probe(self.start_server(self.root))

    def test_page_with_many_resources_over_http(self):
        self.check_many(self.start_server(self.root))


if __name__ == "__main__":
    unittest.main()
