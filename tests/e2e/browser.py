"""Headless Chromium loading pages from the server under test."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import urllib.request

CHROMIUM_CANDIDATES = ("chromium", "chromium-browser", "google-chrome")
# A fresh profile and nothing of the browser's own traffic beside the
# server's; QUIC off so that every page goes over the server's TCP.
QUIET_FLAGS = ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update",
               "--disable-sync", "--disable-dev-shm-usage")
DEVTOOLS_LISTENING = re.compile(r"^DevTools listening on ws://[^:]+:(\d+)/")


def find_chromium():
    for name in CHROMIUM_CANDIDATES:
        found = shutil.which(name)
        if found:
            return found
    return None


def dump_dom(url, *extra_flags, budget_ms=15000, timeout=90, home=None, profile=None):
    """The page's DOM after its scripts ran: virtual time waits for pending
    loads, so fetches and module scripts have finished when it is dumped.
    Chromium reads the certificates it trusts from HOME's .pki/nssdb: with
    home, that one; without, an empty one. A given profile folder is kept,
    and with it the browser's cache, so that a second call is a reload; else
    each call starts from nothing."""
    own_profile = profile is None
    if own_profile:
        profile = tempfile.mkdtemp(prefix="cw-chromium-")
    try:
        completed = subprocess.run(
            [find_chromium(), *QUIET_FLAGS, f"--user-data-dir={profile}",
             f"--virtual-time-budget={budget_ms}", *extra_flags, "--dump-dom", url],
            capture_output=True, timeout=timeout, check=False,
            env={**os.environ, "HOME": home or profile})
        return completed.stdout.decode("utf-8", "replace"), completed.stderr.decode(
            "utf-8", "replace")
    finally:
        if own_profile:
            shutil.rmtree(profile, ignore_errors=True)


class BrowserTabs:
    """One headless Chromium whose tabs are targets of its one browser
    context, so that they share its connections to a host (and their
    per-host limit) as tabs of a desktop browser do. Tabs are opened and
    closed through the DevTools HTTP endpoints; nothing else drives them.
    The browser trusts the certificates of home's NSS database, as
    dump_dom's does."""

    def __init__(self, *extra_flags, start_timeout=60.0, home=None):
        self.profile = tempfile.mkdtemp(prefix="cw-chromium-")
        self._port = None
        self._ended = False
        self._changed = threading.Condition()
        self.process = subprocess.Popen(
            [find_chromium(), *QUIET_FLAGS, f"--user-data-dir={self.profile}",
             "--remote-debugging-port=0", *extra_flags, "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
            env={**os.environ, "HOME": home or self.profile})
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        deadline = time.monotonic() + start_timeout
        with self._changed:
            while self._port is None and not self._ended and time.monotonic() < deadline:
                self._changed.wait(deadline - time.monotonic())
            port = self._port
        if port is None:
            self.close()
            raise RuntimeError("Chromium did not open its DevTools port")

    def _read(self):
        # Read to the end, so that a full pipe never stalls the browser.
        for raw in self.process.stderr:
            found = DEVTOOLS_LISTENING.match(raw.decode("utf-8", "replace"))
            if found:
                with self._changed:
                    self._port = int(found.group(1))
                    self._changed.notify_all()
        self.process.stderr.close()
        with self._changed:
            self._ended = True
            self._changed.notify_all()

    def _call(self, path, method="GET"):
        request = urllib.request.Request(f"http://127.0.0.1:{self._port}{path}", method=method)
        with urllib.request.urlopen(request, timeout=30) as answer:
            return answer.read()

    def open(self, url):
        """A new tab showing url (loading when this returns); its id."""
        return json.loads(self._call("/json/new?" + url, method="PUT"))["id"]

    def close_tab(self, tab):
        self._call("/json/close/" + tab)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self._reader.join(5)
        shutil.rmtree(self.profile, ignore_errors=True)
