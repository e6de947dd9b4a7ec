"""corvane-serve --har: the requests a run answered, as the HAR 1.2 file a
script or a CI job reads afterwards (and browsers import)."""

import json
import os
import subprocess
import unittest

from serve import ServeTestCase


def curl_status(*arguments):
    completed = subprocess.run(
        ["curl", "--silent", "--output", "/dev/null", "--write-out", "%{http_code}",
         "--max-time", "20", *arguments], capture_output=True, check=False)
    return completed.stdout.decode()


# The fields HAR 1.2 requires of each entry and its parts; an importer that
# misses one refuses the file.
ENTRY_FIELDS = {"startedDateTime", "time", "request", "response", "cache", "timings"}
REQUEST_FIELDS = {"method", "url", "httpVersion", "cookies", "headers", "queryString",
                  "headersSize", "bodySize"}
RESPONSE_FIELDS = {"status", "statusText", "httpVersion", "cookies", "headers", "content",
                   "redirectURL", "headersSize", "bodySize"}
TIMING_FIELDS = {"send", "wait", "receive"}


class HarTest(ServeTestCase):
    # Catches a file that is not JSON, an entry missing or out of order, a
    # required field left out, credentials written in clear, and a run
    # without --har that writes anything.
    def test_one_entry_per_request(self):
        self.write("www/index.html", "<p>hi</p>")
        har = self.path("run.har")
        server = self.start_server(self.path("www"), "--har", har, "--sessions")
        requests = [
            (["-u", "ann:secret"], "GET", "/index.html?x=1", "200"),
            (["--head"], "HEAD", "/index.html", "200"),
            (["--data", "a=1&b=two+words"], "POST", "/index.html", "200"),
            ([], "GET", "/missing.png", "404"),
            (["-H", "Host: evil.example"], "GET", "/index.html", "403"),
        ]
        for options, _, path, status in requests:
            self.assertEqual(curl_status(*options, server.url(path)), status, path)
        self.assertEqual(server.stop(), 0)

        with open(har, encoding="utf-8") as stream:
            text = stream.read()
        log = json.loads(text)["log"]
        self.assertEqual(log["version"], "1.2")
        entries = log["entries"]
        self.assertEqual(len(entries), len(requests))
        for entry, (_, method, path, status) in zip(entries, requests):
            self.assertLessEqual(ENTRY_FIELDS, entry.keys(), path)
            self.assertLessEqual(REQUEST_FIELDS, entry["request"].keys(), path)
            self.assertLessEqual(RESPONSE_FIELDS, entry["response"].keys(), path)
            self.assertLessEqual(TIMING_FIELDS, entry["timings"].keys(), path)
            self.assertEqual(entry["request"]["method"], method)
            self.assertTrue(entry["request"]["url"].endswith(path), entry["request"]["url"])
            self.assertEqual(str(entry["response"]["status"]), status, path)
            self.assertGreaterEqual(entry["time"], 0)
            self.assertRegex(entry["startedDateTime"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        first = entries[0]
        self.assertEqual(first["request"]["queryString"], [{"name": "x", "value": "1"}])
        self.assertEqual(first["response"]["content"]["size"], len("<p>hi</p>"))
        self.assertTrue(first["_servedFile"].endswith("index.html"))
        self.assertTrue(first["_sessionId"])
        authorization = [h["value"] for h in first["request"]["headers"]
                         if h["name"].lower() == "authorization"]
        self.assertEqual(authorization, ["Basic ****"])
        self.assertNotIn("YW5uOnNlY3JldA", text)
        self.assertEqual(entries[1]["response"]["bodySize"], 0)
        post = entries[2]["request"]["postData"]
        self.assertEqual(post["params"], [{"name": "a", "value": "1"},
                                          {"name": "b", "value": "two words"}])

        plain = self.start_server(self.path("www"))
        self.assertEqual(curl_status(plain.url("/index.html")), "200")
        self.assertEqual(plain.stop(), 0)
        self.assertEqual(sorted(os.listdir(self.temp)), ["run.har", "www"])


if __name__ == "__main__":
    unittest.main()
