"""corvane-serve driven by curl, the way web developers poke at a server."""

import os
import re
import subprocess
import unittest

from serve import ServeTestCase, validator_lines, whole_file_lines

NOT_FOUND_PAGE = b"<html><head><title>Error</title></head><body><h1>Not Found</h1></body></html>"
DENIED_PAGE = (b"<html><head><title>Error</title></head><body><h1>Access denied</h1>\r"
               b"You do not have sufficient priviligies to access this document.</body></html>")
AUTH_PAGE = (b"<html><head><title>Error</title></head><body><h1>Authentication failed</h1>\r"
             b"Check the server program to discover the password.<br><ul><li>Search for "
             b"<b>AuthUsername</b> in <b>Readme.txt</b>!</ul></body></html>")


NO_STORE = b"Cache-Control: no-store\r\n"


def curl(*arguments):
    """The raw response (header block and body) as curl received it."""
    completed = subprocess.run(
        ["curl", "--silent", "--show-error", "--include", "--path-as-is", "--max-time", "20",
         *arguments], capture_output=True, check=False)
    return completed.returncode, completed.stdout


def head_and_body(response):
    head, _, body = response.partition(b"\r\n\r\n")
    return head + b"\r\n\r\n", body


def header_block(status, media_type, length, trailing=b"", leading=NO_STORE):
    """A head as the server writes it; `leading` comes right after the status
    line: the validators of a file, or the bar on storing a generated page."""
    return (b"HTTP/1.1 " + status + b"\r\n" + leading + b"Server: CorvaneWebServer/1.0\r\n"
            b"Content-Type: " + media_type + b"\r\nContent-Length: " + str(length).encode() +
            b"\r\n" + trailing + b"\r\n")


class SiteFixture(ServeTestCase):
    PAGE = b"<!doctype html><title>home</title><p>home</p>\n"
    SUB_PAGE = b"<!doctype html><title>sub</title>\n"
    STYLE = b"body { color: rgb(1, 2, 3); }\n"
    DATA = b'{"answer": 42}\n'

    def setUp(self):
        super().setUp()
        self.root = self.path("site")
        self.write("site/index.html", self.PAGE)
        self.write("site/css/site.css", self.STYLE)
        self.write("site/docs/index.html", self.SUB_PAGE)
        self.write("site/docs/data.json", self.DATA)
        self.write("site/docs/my caf\u00e9.html", self.SUB_PAGE)
        self.write("secret.txt", b"outside the web root\n")

    def file_head(self, relative, media_type, content):
        """The head of a 200 answer with a file of the site."""
        return header_block(b"200 OK", media_type, len(content),
                            leading=whole_file_lines(self.path("site", relative)))


class FilesTest(SiteFixture):
    def test_files_folders_and_errors_answer_byte_exact(self):
        server = self.start_server(self.root)
        cases = [
            # name, curl arguments, expected head, expected body
            ("root index", ["/"], self.file_head("index.html", b"text/html", self.PAGE),
             self.PAGE),
            ("stylesheet", ["/css/site.css"], self.file_head("css/site.css", b"text/css", self.STYLE),
             self.STYLE),
            ("sub-folder index served without a redirect", ["/docs/"],
             self.file_head("docs/index.html", b"text/html", self.SUB_PAGE), self.SUB_PAGE),
            ("sub-folder without the slash", ["/docs"],
             self.file_head("docs/index.html", b"text/html", self.SUB_PAGE), self.SUB_PAGE),
            ("json in a sub-folder", ["/docs/data.json"],
             self.file_head("docs/data.json", b"application/json", self.DATA), self.DATA),
            ("POST answers like GET", ["/docs/data.json", "--data", "a=1"],
             self.file_head("docs/data.json", b"application/json", self.DATA), self.DATA),
            # curl sends no length for a POST without data, and waits for the
            # answer instead of closing its side.
            ("POST without a body answers", ["/docs/data.json", "--request", "POST"],
             self.file_head("docs/data.json", b"application/json", self.DATA), self.DATA),
            ("HEAD has the size and no body", ["/docs/data.json", "--head"],
             self.file_head("docs/data.json", b"application/json", self.DATA), b""),
            ("missing file", ["/nothing.html"],
             header_block(b"404 Not Found", b"text/html", len(NOT_FOUND_PAGE)), NOT_FOUND_PAGE),
            ("path leaving the root to a file that exists", ["/../secret.txt"],
             header_block(b"403 Forbidden", b"text/html", len(DENIED_PAGE)), DENIED_PAGE),
            ("an escaped character names the file", ["/css/site%2Ecss"],
             self.file_head("css/site.css", b"text/css", self.STYLE), self.STYLE),
            ("blank and non-ASCII names, escaped as browsers send them",
             ["/docs/my%20caf%C3%A9.html"],
             self.file_head("docs/my caf\u00e9.html", b"text/html", self.SUB_PAGE), self.SUB_PAGE),
            ("escaped dot-dot leaving the root", ["/%2E%2E/secret.txt"],
             header_block(b"403 Forbidden", b"text/html", len(DENIED_PAGE)), DENIED_PAGE),
        ]
        for name, (path, *options), expected_head, expected_body in cases:
            with self.subTest(name):
                code, response = curl(*options, server.url(path))
                self.assertEqual(code, 0, name)
                head, body = head_and_body(response)
                self.assertEqual(head, expected_head)
                self.assertEqual(body, expected_body)

    def test_one_request_logs_its_lines_in_order(self):
        server = self.start_server(self.root)
        code, _ = curl(server.url("/docs/data.json"))
        self.assertEqual(code, 0)
        # curl is done once it has the bytes; the server may still be ending
        # the connection, and a stop then would cut that short.
        self.assertIsNotNone(server.wait_for_line(r"^User logged out$"))
        self.assertEqual(server.stop(), 0)
        # The machine's network addresses, printed for a server on every
        # address, depend on the machine.
        lines = [line for line in server.output() if not line.startswith("On the network: ")]
        target = os.path.realpath(self.path("site/docs/data.json"))
        pattern = [r"^Listening for HTTP connections on ",
                   r"^Open http://localhost:\d+/ in a browser\.$",
                   r"^User logged in$",
                   r"^Command GET /docs/data\.json received from 127\.0\.0\.1:\d+$",
                   "^Serving file " + re.escape(target) + r" \(15 bytes / 15 bytes sent\) "
                   r"to 127\.0\.0\.1:\d+$",
                   r"^User logged out$",
                   r"^Stop listening\.$"]
        self.assertEqual(len(lines), len(pattern), lines)
        for line, expected in zip(lines, pattern):
            self.assertRegex(line, expected)


class RevalidationTest(SiteFixture):
    def test_a_copy_still_held_gets_a_bare_304_on_the_same_connection(self):
        server = self.start_server(self.root)
        tag_file = self.path("etag")
        code, response = curl("--etag-save", tag_file, server.url("/css/site.css"))
        self.assertEqual(code, 0)
        self.assertEqual(head_and_body(response)[1], self.STYLE)
        not_modified = (b"HTTP/1.1 304 Not Modified\r\n" +
                        validator_lines(self.path("site/css/site.css")) +
                        b"Server: CorvaneWebServer/1.0\r\n\r\n")
        # curl sends the saved tag as If-None-Match; -z sends the stylesheet's
        # own time as If-Modified-Since.
        for name, options in (("tag", ["--etag-compare", tag_file]),
                              ("date", ["-z", self.path("site/css/site.css")])):
            with self.subTest(name):
                code, response = curl(*options, server.url("/css/site.css"))
                self.assertEqual(code, 0)
                self.assertEqual(response, not_modified)

        # The 304 needs no close to end: the next request reuses the connection.
        completed = subprocess.run(
            ["curl", "--silent", "--max-time", "20", "--output", "/dev/null", "--output",
             "/dev/null", "--write-out", "%{http_code} %{num_connects}\n", "--etag-compare",
             tag_file, server.url("/css/site.css"), server.url("/css/site.css")],
            capture_output=True, check=False)
        self.assertEqual(completed.stdout, b"304 1\n304 0\n")

        # An edit changes the tag; the old one then gets the new file.
        self.write("site/css/site.css", self.STYLE.upper())
        code, response = curl("--etag-compare", tag_file, server.url("/css/site.css"))
        self.assertEqual(head_and_body(response)[1], self.STYLE.upper())

        self.assertEqual(server.stop(), 0)
        served = [line for line in server.output() if line.startswith("Serving file ")]
        self.assertEqual(len(served), 2, served)


class AuthenticationTest(SiteFixture):
    USER = "alice"
    PASSWORD = "s3cret-Pa55"

    def test_challenge_then_credentials_pass_and_the_password_is_never_printed(self):
        credentials = self.write("credentials", f"{self.USER}\n{self.PASSWORD}\n")
        server = self.start_server(self.root, "--auth", "--credentials-file", credentials)

        code, response = curl(server.url("/"))
        self.assertEqual(code, 0)
        head, body = head_and_body(response)
        self.assertEqual(head, header_block(
            b"401 Unauthorized", b"text/html", len(AUTH_PAGE),
            b'WWW-Authenticate: Basic realm="CorvaneWebServer"\r\n'))
        self.assertEqual(body, AUTH_PAGE)

        code, response = curl("--user", f"{self.USER}:wrong", server.url("/"))
        self.assertTrue(response.startswith(b"HTTP/1.1 401 Unauthorized\r\n"), response)

        code, response = curl("--user", f"{self.USER}:{self.PASSWORD}", server.url("/"))
        self.assertEqual(code, 0)
        self.assertEqual(head_and_body(response)[1], self.PAGE)

        server.stop()
        output = "\n".join(server.output())
        self.assertIn("Serving file ", output)
        self.assertNotIn(self.PASSWORD, output)


class SessionTest(SiteFixture):
    COOKIE = re.compile(rb"^Set-Cookie: CWHTTPSESSIONID=([0-9A-Za-z]+); Version=\"1\"; "
                        rb"Path=/; Max-Age=1200\r$", re.M)

    def test_cookie_page_count_form_and_close(self):
        server = self.start_server(self.root, "--sessions")
        jar = self.path("cookies")

        code, response = curl("--cookie-jar", jar, server.url("/"))
        self.assertEqual(code, 0)
        ids = self.COOKIE.findall(response)
        self.assertEqual(len(ids), 1, response)
        session_id = ids[0].decode()

        # The cookie goes back: no new session, and the page counts requests.
        for _ in range(2):
            code, response = curl("--cookie", jar, "--cookie-jar", jar, server.url("/css/site.css"))
            self.assertEqual(self.COOKIE.findall(response), [])
        code, response = curl("--cookie", jar, server.url("/sessions"))
        head, page = head_and_body(response)
        self.assertIn(b"Content-Type: text/HTML\r\n", head)
        self.assertEqual(self.COOKIE.findall(response), [])
        self.assertIn(f"<tr><td>SessionID</td><td>{session_id}</td></tr>".encode(), page)
        self.assertIn(b"<tr><td>Number of page requested during this session</td><td>4</td></tr>",
                      page)

        # The add-parameter form, posted as a browser would.
        code, response = curl("--cookie", jar, "--data", "ParamName=colour&Param=blue",
                              server.url("/sessions"))
        self.assertIn(b"colour=blue\r\n", head_and_body(response)[1])

        # The close link ends the session, and the log says how long it lasted.
        self.assertIn(b'<a href="/sessions?action=close">Close current session</a>',
                      head_and_body(response)[1])
        code, response = curl("--cookie", jar, server.url("/sessions?action=close"))
        self.assertIn(b"<h1>Session cleared</h1>", head_and_body(response)[1])
        self.assertIsNotNone(server.wait_for_line(f"^Ending session {session_id} at "))
        self.assertIsNotNone(server.wait_for_line(r"^Session duration was: \d+ seconds$"))

        # The old cookie finds nothing; a new session starts.
        code, response = curl("--cookie", jar, server.url("/"))
        new_ids = self.COOKIE.findall(response)
        self.assertEqual(len(new_ids), 1)
        self.assertNotEqual(new_ids[0].decode(), session_id)

        self.assertEqual(server.stop(), 0)
        lines = server.output()
        self.assertTrue(any(line.startswith(f"Starting session {session_id} at ") for line in lines))


if __name__ == "__main__":
    unittest.main()
