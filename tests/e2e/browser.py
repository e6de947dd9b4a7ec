"""Headless Chromium loading pages from the server under test."""

import os
import shutil
import subprocess
import tempfile

CHROMIUM_CANDIDATES = ("chromium", "chromium-browser", "google-chrome")
# A fresh profile and nothing of the browser's own traffic beside the
# server's; QUIC off so that every page goes over the server's TCP.
QUIET_FLAGS = ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update",
               "--disable-sync", "--disable-dev-shm-usage")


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
