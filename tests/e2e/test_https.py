"""HTTPS end to end: a development certificate made by scripts/make-dev-cert,
then curl, Python's ssl module and headless Chromium against --ssl."""

import os
import re
import shutil
import socket
import ssl
import subprocess
import unittest

import serve
from serve import ServeTestCase, validator_lines
import test_browser
from test_curl import header_block

PAGE = b"<!doctype html><p>over TLS</p>\n"
PASS_PHRASE = "e2e-Key-Pass-7781"


class HttpsFixture(ServeTestCase):
    """The program is copied into the temp folder: it looks for its
    certificates in the Cert folder beside itself."""

    encrypt_key = False

    def setUp(self):
        super().setUp()
        program_folder = self.path("bin")
        os.makedirs(program_folder)
        self.program = shutil.copy2(serve.SERVE, program_folder)
        self.cert_folder = os.path.join(program_folder, "Cert")
        command = [os.path.join(serve.SOURCE_DIR, "scripts", "make-dev-cert")]
        if self.encrypt_key:
            command.append("--encrypt")
        subprocess.run([*command, self.cert_folder], input=(PASS_PHRASE + "\n").encode(),
                       check=True, capture_output=True, timeout=60)
        self.ca = os.path.join(self.cert_folder, "CAcert.pem")
        self.root = self.path("site")
        self.write("site/index.html", PAGE)
        self.write("site/sub/data.json", b'{"ok": true}\n')

    def page_answer(self):
        """The whole answer with the page, as either scheme sends it."""
        return (header_block(b"200 OK", b"text/html", len(PAGE),
                             leading=validator_lines(self.path("site/index.html"))) + PAGE)

    def start_tls_server(self, *arguments):
        server = serve.ServeProcess(self.root, "--ssl", *arguments, program=self.program)
        self.addCleanup(server.kill)
        return server

    def curl(self, *arguments):
        return subprocess.run(["curl", "--silent", "--show-error", "--include", "--cacert", self.ca,
                               "--max-time", "20", *arguments], capture_output=True, check=False)


class HttpsTest(HttpsFixture):
    def test_curl_gets_the_same_bytes_as_over_plain_http(self):
        tls = self.start_tls_server()
        plain = self.start_server(self.root)
        for options, path in (([], "/"), (["--head"], "/sub/data.json"),
                              (["--data", "a=1"], "/sub/data.json"),
                              (["--range", "3-8"], "/sub/data.json")):
            with self.subTest(options=options, path=path):
                secure = self.curl(*options, f"https://localhost:{tls.port}{path}")
                self.assertEqual(secure.returncode, 0, secure.stderr)
                clear = self.curl(*options, plain.url(path))
                self.assertEqual(secure.stdout, clear.stdout)
        self.assertEqual(self.curl(f"https://localhost:{tls.port}/").stdout,
                         self.page_answer())

    def test_python_ssl_client_verifies_the_certificate(self):
        server = self.start_tls_server()
        context = ssl.create_default_context(cafile=self.ca)
        with socket.create_connection(("127.0.0.1", server.port), timeout=20) as raw:
            with context.wrap_socket(raw, server_hostname="localhost") as client:
                client.sendall(b"GET /index.html HTTP/1.1\r\nHost: localhost\r\n"
                               b"Connection: close\r\n\r\n")
                received = b""
                while chunk := client.recv(65536):
                    received += chunk
        self.assertEqual(received, self.page_answer())
        self.assertIsNotNone(server.wait_for_line(r'^SSL status: ".+"$'))

    def test_plain_http_to_the_tls_port_gets_a_page_linking_to_https(self):
        server = self.start_tls_server()
        answer = self.curl_plain(f"http://localhost:{server.port}/")
        self.assertTrue(answer.startswith(b"HTTP/1.1 400 Bad Request\r\n"), answer)
        self.assertIn(f'href="https://localhost:{server.port}/"'.encode(), answer)
        # The same port still serves TLS.
        self.assertEqual(self.curl(f"https://localhost:{server.port}/").stdout, self.page_answer())

    def curl_plain(self, url):
        return subprocess.run(["curl", "--silent", "--include", "--max-time", "20", url],
                              capture_output=True, check=False).stdout


class EncryptedKeyTest(HttpsFixture):
    encrypt_key = True

    def test_pass_phrase_unlocks_the_key_and_is_never_printed(self):
        pass_file = self.write("key-pass", PASS_PHRASE + "\n")
        server = self.start_tls_server("--key-pass-file", pass_file)
        result = self.curl(f"https://localhost:{server.port}/")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.endswith(PAGE))
        self.assertEqual(server.stop(), 0)
        self.assertNotIn(PASS_PHRASE, "\n".join(server.output()))

    def test_without_the_pass_phrase_connections_are_dropped_and_the_server_stays_up(self):
        server = self.start_tls_server()
        for _ in range(2):
            self.assertNotEqual(self.curl(f"https://localhost:{server.port}/").returncode, 0)
        self.assertIsNone(server.process.poll())
        self.assertEqual(server.stop(), 0)


class HttpsBrowserTest(test_browser.BrowserTest, HttpsFixture):
    """The probe pages of the plain-HTTP browser test, over TLS."""

    def test_probe_page_over_https(self):
        self.check_probe(self.start_tls_server(), "--ignore-certificate-errors", scheme="https")

    def test_page_with_many_resources_over_https(self):
        server = self.start_tls_server()
        self.check_many(server, "--ignore-certificate-errors", scheme="https")
        # Kept connections: a browser opens a few, not one per resource.
        logins = sum(1 for line in server.output() if line == "User logged in")
        self.assertLessEqual(logins, 6)

    # The plain-HTTP cases already run in test_browser.
    test_probe_page_over_http = None
    test_page_with_many_resources_over_http = None


if __name__ == "__main__":
    unittest.main()
