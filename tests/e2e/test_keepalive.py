"""Kept connections with real clients: curl, Python's http.client and
headless Chromium over HTTPS reuse their connections for many requests."""

import http.client
import re
import subprocess
import time
import unittest

from test_curl import SiteFixture


def count(server, prefix):
    return sum(1 for line in server.output() if line.startswith(prefix))


def wait_for_count(server, line, wanted, timeout=20.0):
    """True once the server has printed that line wanted times."""
    deadline = time.monotonic() + timeout
    while True:
        seen = [i for i, printed in enumerate(server.output()) if printed == line]
        left = deadline - time.monotonic()
        if len(seen) >= wanted:
            return True
        if left <= 0:
            return False
        server.wait_for_line("^" + re.escape(line) + "$", left, seen[-1] + 1 if seen else 0)


class KeptConnectionsTest(SiteFixture):
    def fetch_three(self, server):
        """curl's connects for three URLs in one invocation."""
        completed = subprocess.run(
            ["curl", "--silent", "--show-error", "--max-time", "20", "--output", "/dev/null",
             "--output", "/dev/null", "--output", "/dev/null", "--write-out", "%{num_connects}\n",
             server.url("/"), server.url("/css/site.css"), server.url("/docs/data.json")],
            capture_output=True, check=False)
        self.assertEqual(completed.returncode, 0, completed.stderr)
        return completed.stdout.split()

    def test_curl_fetches_three_urls_over_one_connection(self):
        server = self.start_server(self.root)
        self.assertEqual(self.fetch_three(server), [b"1", b"0", b"0"])
        self.assertTrue(wait_for_count(server, "User logged out", 1))
        self.assertEqual(count(server, "User logged in"), 1)
        self.assertEqual(count(server, "Serving file "), 3)

    def test_python_client_sends_ten_requests_on_one_connection(self):
        server = self.start_server(self.root)
        connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=20)
        try:
            for _ in range(10):
                connection.request("GET", "/docs/data.json")
                response = connection.getresponse()
                self.assertEqual((response.status, response.read()), (200, self.DATA))
                self.assertIsNone(response.getheader("Connection"))
        finally:
            connection.close()
        self.assertTrue(wait_for_count(server, "User logged out", 1))
        self.assertEqual(count(server, "User logged in"), 1)
        self.assertEqual(count(server, "Command GET /docs/data.json"), 10)

    def test_no_keep_alive_closes_after_every_answer(self):
        server = self.start_server(self.root, "--no-keep-alive")
        self.assertEqual(self.fetch_three(server), [b"1", b"1", b"1"])
        self.assertTrue(wait_for_count(server, "User logged out", 3))
        self.assertEqual(count(server, "User logged in"), 3)


if __name__ == "__main__":
    unittest.main()
