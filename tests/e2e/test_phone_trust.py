"""A phone's way to HTTPS, with real clients: the certificate --make-cert
makes, the install page on the plain-HTTP side of the TLS port, and clients
that trust only what that page hands out (curl with OpenSSL, an NSS
database, Python's property list reader)."""

import ipaddress
import os
import plistlib
import re
import socket
import subprocess
import unittest
import urllib.request

from serve import ServeTestCase
from test_https import run_program

PAGE = b"<!doctype html><p>on the phone</p>\n"


def run(*command, data=None):
    return subprocess.run(command, input=data, capture_output=True, timeout=60, check=False)


class PhoneTrustTest(ServeTestCase):
    """HOME and XDG_DATA_HOME in the test's folder, so that the kept authority
    is the test's, and a server with --ssl on every address."""

    def setUp(self):
        super().setUp()
        self.home = self.path("home")
        os.makedirs(self.home)
        self.cert_folder = self.path("cert")
        self.root = self.path("site")
        self.write("site/index.html", PAGE)
        made = run_program(self.home, "--make-cert", "--cert-folder", self.cert_folder)
        self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
        self.data = os.path.join(self.home, ".local", "share", "corvane-web-server")
        old = os.environ.get("XDG_DATA_HOME")
        os.environ["XDG_DATA_HOME"] = os.path.dirname(self.data)
        self.addCleanup(self.restore_data_home, old)
        self.server = self.start_server(self.root, "--ssl", "--cert-folder", self.cert_folder)
        self.ca_crt = self.fetch("/.corvane/trust/corvane-ca.crt", self.path("corvane-ca.crt"))
        self.ca_pem = self.path("corvane-ca.pem")
        converted = run("openssl", "x509", "-inform", "DER", "-in", self.ca_crt, "-out",
                        self.ca_pem)
        self.assertEqual(converted.returncode, 0, converted.stderr)

    @staticmethod
    def restore_data_home(old):
        if old is None:
            os.environ.pop("XDG_DATA_HOME", None)
        else:
            os.environ["XDG_DATA_HOME"] = old

    def fetch(self, path, to=None):
        """A plain-HTTP download from the TLS port with curl."""
        target = to or self.path("fetched")
        result = run("curl", "--silent", "--show-error", "--fail", "--max-time", "20", "-o",
                     target, f"http://127.0.0.1:{self.server.port}{path}")
        self.assertEqual(result.returncode, 0, result.stderr)
        return target

    def server_names(self):
        """The server certificate's DNS names and IP addresses."""
        printed = run("openssl", "x509", "-noout", "-ext", "subjectAltName", "-in",
                      os.path.join(self.cert_folder, "WSScert.pem")).stdout.decode()
        return (re.findall(r"DNS:([^,\s]+)", printed),
                [str(ipaddress.ip_address(address))
                 for address in re.findall(r"IP Address:([^,\s]+)", printed)])

    def https(self, url, ca, *arguments):
        return run("curl", "--silent", "--show-error", "--max-time", "20", "--cacert", ca,
                   *arguments, url)

    def test_the_download_is_the_authority_the_page_names(self):
        with open(self.fetch("/.corvane/trust"), encoding="utf-8") as stream:
            page = stream.read()
        fingerprint = run("openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in",
                          self.ca_pem).stdout.decode().strip().split("=", 1)[1]
        self.assertIn(fingerprint, page)
        kept = os.path.join(self.data, "CAcert.pem")
        with open(self.ca_pem, "rb") as downloaded, open(kept, "rb") as original:
            self.assertEqual(downloaded.read(), original.read())

        url = f"http://127.0.0.1:{self.server.port}/.corvane/trust/corvane-ca.mobileconfig"
        with urllib.request.urlopen(url, timeout=20) as answer:
            self.assertEqual(answer.headers["Content-Type"], "application/x-apple-aspen-config")
            profile = plistlib.loads(answer.read())
        [payload] = profile["PayloadContent"]
        self.assertEqual(payload["PayloadType"], "com.apple.security.root")
        with open(self.ca_crt, "rb") as stream:
            self.assertEqual(payload["PayloadContent"], stream.read())

    def test_a_client_trusting_only_the_download_reaches_every_name(self):
        dns, ips = self.server_names()
        host = socket.gethostname().split(".")[0]
        self.assertIn(host + ".local", dns)
        port = self.server.port
        # Every name and address is checked as asked for, over a connection
        # to loopback (the server listens on IPv4 only).
        hosts = dns + [f"[{a}]" if ":" in a else a for a in ips]
        for host in hosts:
            answer = self.https(f"https://{host}:{port}/", self.ca_pem,
                                "--connect-to", f"::127.0.0.1:{port}")
            self.assertEqual(answer.stdout, PAGE, f"{host}: {answer.stderr}")

    def test_a_name_outside_the_constraints_is_refused(self):
        """A certificate the authority signed for a public name and address,
        served for real: curl and NSS, trusting the download, both refuse
        it, and NSS accepts the server's own certificate all the same."""
        forged = self.path("forged")
        os.makedirs(forged)
        # A line before the authority makes the file differ from the kept
        # one, so the start does not take the certificate for its own and
        # make a new one in its place.
        with open(os.path.join(self.data, "CAcert.pem"), encoding="ascii") as stream:
            self.write("forged/CAcert.pem", "Forged by the test\n" + stream.read())
        made = run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                   "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=bank.example", "-days", "30",
                   "-addext", "subjectAltName=DNS:bank.example,IP:192.0.2.2",
                   "-addext", "extendedKeyUsage=serverAuth",
                   "-addext", "basicConstraints=critical,CA:FALSE",
                   "-addext", "keyUsage=critical,digitalSignature",
                   "-CA", os.path.join(self.data, "CAcert.pem"),
                   "-CAkey", os.path.join(self.data, "CAkey.pem"),
                   "-keyout", os.path.join(forged, "WSSkey.pem"),
                   "-out", os.path.join(forged, "WSScert.pem"))
        self.assertEqual(made.returncode, 0, made.stderr)
        other = self.start_server(self.root, "--ssl", "--cert-folder", forged)
        refused = self.https(f"https://bank.example:{other.port}/", self.ca_pem,
                             "--resolve", f"bank.example:{other.port}:127.0.0.1")
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn(b"subtree violation", refused.stderr)

        database = "sql:" + self.path("nssdb")
        os.makedirs(self.path("nssdb"))
        for command in (["-N", "--empty-password"],
                        ["-A", "-n", "authority", "-t", "C,,", "-i", self.ca_crt],
                        ["-A", "-n", "server", "-t", ",,", "-i",
                         os.path.join(self.cert_folder, "WSScert.pem")],
                        ["-A", "-n", "forged", "-t", ",,", "-i",
                         os.path.join(forged, "WSScert.pem")]):
            done = run("certutil", "-d", database, *command)
            self.assertEqual(done.returncode, 0, done.stderr)
        valid = run("certutil", "-d", database, "-V", "-u", "V", "-n", "server")
        self.assertEqual(valid.returncode, 0, valid.stdout + valid.stderr)
        invalid = run("certutil", "-d", database, "-V", "-u", "V", "-n", "forged")
        self.assertNotEqual(invalid.returncode, 0)
        self.assertIn(b"not permitted to issue", invalid.stdout + invalid.stderr)

    def test_the_network_lines_offer_only_addresses_the_certificate_names(self):
        """Each https:// line is an IPv4 address of the certificate, with its
        install page after them; an address the machine has but the
        certificate leaves out (a public one) is not offered."""
        _, ips = self.server_names()
        named = [a for a in ips if ipaddress.ip_address(a).version == 4
                 and not ipaddress.ip_address(a).is_loopback]
        port = self.server.port
        self.assertIsNotNone(
            self.server.wait_for_line(r"^Open https://localhost:\d+/ in a browser\.$"))
        lines = [line for line in self.server.output() if line.startswith("On the network: ")]
        self.assertEqual(lines,
                         [f"On the network: https://{a}:{port}/" for a in named] +
                         [f"On the network: http://{a}:{port}/.corvane/trust (to trust the "
                          "certificate on a phone first)" for a in named])


if __name__ == "__main__":
    unittest.main()
