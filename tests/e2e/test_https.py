"""HTTPS end to end: a throwaway certificate made by tests/common/make-test-cert,
then curl, Python's ssl module and headless Chromium against --ssl; and the
programs' own certificate actions (--make-cert, --trust-cert) with a
browser that trusts the result."""

import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import unittest

import serve
from serve import ServeProcess, ServeTestCase, whole_file_lines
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
        command = [os.path.join(serve.SOURCE_DIR, "tests", "common", "make-test-cert")]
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
                             leading=whole_file_lines(self.path("site/index.html"))) + PAGE)

    def start_tls_server(self, *arguments):
        server = serve.ServeProcess(self.root, "--ssl", *arguments, program=self.program)
        self.addCleanup(server.kill)
        return server

    def curl(self, *arguments):
        # HTTP/1.1 over TLS, byte for byte; HTTP/2 has its own tests.
        return subprocess.run(["curl", "--http1.1", "--silent", "--show-error", "--include",
                               "--cacert", self.ca,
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

    def test_the_chain_sent_leaves_out_the_self_signed_root(self):
        # A client that trusts the authority has it already; sent anyway, it
        # is parsed by every client on every handshake for nothing.
        server = self.start_tls_server()
        shown = subprocess.run(
            ["openssl", "s_client", "-connect", f"127.0.0.1:{server.port}", "-servername",
             "localhost", "-showcerts", "-verify_return_error", "-CAfile", self.ca],
            input=b"", capture_output=True, timeout=30, check=False)
        text = shown.stdout.decode(errors="replace")
        self.assertEqual(text.count("-----BEGIN CERTIFICATE-----"), 1, text)
        self.assertRegex(text, r"(?m)^ 0 s:.*CN ?= ?localhost")
        self.assertIn("Verify return code: 0 (ok)", text)

    def test_requests_in_separate_records_sent_together_are_all_answered_at_once(self):
        # The server reads ahead of the record it decrypts: the records it
        # holds are input as much as the socket's, and must not wait for more.
        server = self.start_tls_server()
        context = ssl.create_default_context(cafile=self.ca)
        request = b"GET /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n"
        last = b"GET /index.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
        # Well under the 15 s a kept connection waits for its next request.
        with socket.create_connection(("127.0.0.1", server.port), timeout=5) as raw:
            with context.wrap_socket(raw, server_hostname="localhost") as client:
                for each in (request, request, last):
                    client.sendall(each)
                received = b""
                while chunk := client.recv(65536):
                    received += chunk
        self.assertEqual(received.count(b"HTTP/1.1 200 OK\r\n"), 3, received)
        self.assertTrue(received.endswith(PAGE), received)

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


MANY_FILES = test_browser.MANY
# The entry module imports every other module at once, as a page of
# bundler-less modules does; on load the page reports the protocol of the
# navigation and of every file it fetched, by path.
H2_PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>h2</title>
<script type="module" src="/js/h2/entry.js"></script>
<script type="module">
window.addEventListener("load", () => {
  const files = Object.fromEntries(performance.getEntriesByType("resource").map(
      (entry) => [new URL(entry.name).pathname, entry.nextHopProtocol]));
  const page = performance.getEntriesByType("navigation")[0].nextHopProtocol;
  document.getElementById("result").textContent = JSON.stringify({ page, files });
});
</script></head><body><pre id="result">pending</pre>
"""


def run_program(home, *arguments):
    """The program with HOME (and so the user's data folder and NSS
    database) in a test folder."""
    env = {key: value for key, value in os.environ.items() if key != "XDG_DATA_HOME"}
    env["HOME"] = home
    return subprocess.run([serve.SERVE, *arguments], env=env, capture_output=True, timeout=120,
                          check=False)


class HttpsBrowserTest(test_browser.BrowserTest, HttpsFixture):
    """The probe pages of the plain-HTTP browser test, over TLS, with the
    test's authority trusted in the browser's store (no certificate errors
    ignored)."""

    def setUp(self):
        super().setUp()
        self.home = self.path("home")
        os.makedirs(self.home)
        trusted = run_program(self.home, "--trust-cert", "--cert-folder", self.cert_folder)
        self.assertEqual(trusted.returncode, 0, trusted.stdout + trusted.stderr)

    def test_probe_page_over_https(self):
        self.check_probe(self.start_tls_server(), scheme="https")

    def test_page_with_many_resources_over_https(self):
        server = self.start_tls_server()
        self.check_many(server, scheme="https")
        # Kept connections (HTTP/2's or HTTP/1.1's): a browser opens a few,
        # not one per resource.
        logins = sum(1 for line in server.output() if line.startswith("User logged in"))
        self.assertLessEqual(logins, 6)

    def test_every_file_of_a_page_comes_over_http2(self):
        # The browser reports the protocol each file came over; one that
        # fell back to HTTP/1.1 (a refused ALPN, a stream reset the browser
        # retried on a new connection) says "http/1.1".
        modules = [f"/js/h2/m{i}.js" for i in range(MANY_FILES)]
        images = [f"/img/many{i}.png" for i in range(MANY_FILES)]
        self.write("site/js/h2/entry.js", "".join(f'import "{path}";\n' for path in modules))
        for i, path in enumerate(modules):
            self.write("site" + path, f"export const n = {i};\n")
        self.write("site/h2.html", H2_PAGE + "".join(
            f'<img src="{path}" alt="">\n' for path in images) + "</body></html>\n")
        server = self.start_tls_server()
        observed = json.loads(self.load(server, "/h2.html", scheme="https"))
        self.assertEqual(observed["page"], "h2")
        self.assertEqual(sorted(observed["files"]),
                         sorted(["/js/h2/entry.js", *modules, *images]))
        self.assertEqual({path: protocol for path, protocol in observed["files"].items()
                          if protocol != "h2"}, {})
        self.assertIsNotNone(server.wait_for_line(r"^User logged in \(HTTP/2\)$"))
        # Every file over one connection. The browser may open a spare
        # connection it never uses, so the logins are not counted.
        clients = {found.group(1) for line in server.output()
                   if (found := re.match(r"^Command GET \S+ received from (\S+)$", line))}
        self.assertEqual(len(clients), 1, clients)

    # The plain-HTTP cases already run in test_browser.
    test_probe_page_over_http = None
    test_page_with_many_resources_over_http = None


class TrustTest(ServeTestCase):
    """--make-cert and --trust-cert with HOME in a test folder: the kept
    authority, the trust Chromium reads, and its removal."""

    def setUp(self):
        super().setUp()
        self.home = self.path("home")
        os.makedirs(self.home)
        self.cert_folder = self.path("cert")
        self.root = self.path("site")
        self.write("site/index.html", PAGE)

    def run_program(self, *arguments, check=True):
        result = run_program(self.home, *arguments, "--cert-folder", self.cert_folder)
        if check:
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return result

    def browse(self, port):
        return test_browser.dump_dom(f"https://localhost:{port}/", home=self.home)

    def test_a_trusted_certificate_loads_in_chromium_without_warnings_until_untrusted(self):
        made = self.run_program("--make-cert")
        self.assertIn(f"Made a server certificate in {self.cert_folder}/".encode(), made.stdout)
        trusted = self.run_program("--trust-cert")
        self.assertIn(b"trusted.", trusted.stdout)
        status = self.run_program("--cert-status")
        self.assertRegex(status.stdout, rb"Chromium and Chrome \(.*\.pki/nssdb\): yes")

        server = ServeProcess(self.root, "--ssl", "--cert-folder", self.cert_folder)
        self.addCleanup(server.kill)
        dom, errors = self.browse(server.port)
        self.assertIn("over TLS", dom, errors[-2000:])

        removed = self.run_program("--untrust-cert")
        self.assertIn(b"trust removed.", removed.stdout)
        dom, errors = self.browse(server.port)
        self.assertNotIn("over TLS", dom)
        self.assertIn("ERR_CERT_AUTHORITY_INVALID", errors)

        # The keys: for their owner only, and in no output.
        data = os.path.join(self.home, ".local", "share", "corvane-web-server")
        for key in (os.path.join(data, "CAkey.pem"), os.path.join(self.cert_folder, "WSSkey.pem")):
            self.assertEqual(os.stat(key).st_mode & 0o777, 0o600, key)
            with open(key, "rb") as stream:
                body = [line for line in stream.read().splitlines() if not line.startswith(b"-----")]
            said = b"".join(result.stdout + result.stderr
                            for result in (made, trusted, status, removed))
            said += "\n".join(server.output()).encode()
            for line in body:
                self.assertNotIn(line, said)

    def test_a_start_without_a_certificate_says_so_and_make_cert_then_serves(self):
        server = ServeProcess(self.root, "--ssl", "--cert-folder", self.cert_folder)
        self.addCleanup(server.kill)
        self.assertIsNotNone(server.wait_for_line(r"^Use SSL: no certificate in .*--make-cert"))
        self.assertEqual(server.stop(), 0)

        self.run_program("--make-cert")
        server = ServeProcess(self.root, "--ssl", "--cert-folder", self.cert_folder)
        self.addCleanup(server.kill)
        page = subprocess.run(["curl", "--silent", "--show-error", "--max-time", "20", "--cacert",
                               os.path.join(self.cert_folder, "CAcert.pem"),
                               f"https://localhost:{server.port}/"], capture_output=True,
                              check=False)
        self.assertEqual(page.stdout, PAGE, page.stderr)
        self.assertFalse(any(line.startswith("Use SSL: ") for line in server.output()))


if __name__ == "__main__":
    unittest.main()
