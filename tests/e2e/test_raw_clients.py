"""Byte-level cases that curl smooths over, with Python's own clients."""

import http.client
import unittest

from serve import ServeTestCase, exchange

PAGE = b"<!doctype html><p>index</p>\n"



class RawClientTest(ServeTestCase):
    def setUp(self):
        super().setUp()
        self.root = self.path("site")
        self.write("site/index.html", PAGE)
        self.server = self.start_server(self.root)

    def test_lower_case_method_is_served_like_upper_case(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=20)
        self.addCleanup(connection.close)
        connection.request("get", "/index.html")
        response = connection.getresponse()
        self.assertEqual((response.status, response.reason), (200, "OK"))
        self.assertEqual(response.getheader("Content-Type"), "text/html")
        self.assertEqual(response.read(), PAGE)
        self.assertIsNotNone(self.server.wait_for_line(r"^Command GET /index\.html received "))

    def test_two_part_request_line_serves_the_root(self):
        response = exchange(self.server.port, b"GET /index.html\r\n\r\n")
        self.assertTrue(response.startswith(b"HTTP/1.1 200 OK\r\n"), response)
        self.assertTrue(response.endswith(b"\r\n\r\n" + PAGE), response)
        # The path became the version text, so the request is for "/".
        self.assertIsNotNone(self.server.wait_for_line(r"^Command GET / received "))

    def test_other_command_gets_no_bytes_and_a_closed_connection(self):
        self.assertEqual(exchange(self.server.port, b"OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n"), b"")
        self.assertIsNotNone(self.server.wait_for_line(r"^Command other: OPTIONS$"))

    def test_half_closed_client_still_gets_its_answer(self):
        response = exchange(self.server.port, b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", half_close=True)
        self.assertTrue(response.startswith(b"HTTP/1.1 200 OK\r\n"), response)
        self.assertTrue(response.endswith(PAGE), response)

    def test_malformed_request_line_is_closed_without_an_answer(self):
        self.assertEqual(exchange(self.server.port, b"\r\n\r\n"), b"")
        self.assertIsNotNone(self.server.wait_for_line(r"^User logged out$"))


if __name__ == "__main__":
    unittest.main()
