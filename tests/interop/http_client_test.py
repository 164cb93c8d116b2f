#!/usr/bin/python3
"""Python's http.client against the server that harness.py runs: HEAD then GET on one kept
connection."""

import http.client
import sys
import unittest

from cases import HOST, PORT, http_cases


class HttpClient(unittest.TestCase):
    def test_head_then_get_on_one_connection(self):
        for path, body in http_cases():
            with self.subTest(path=path):
                conn = http.client.HTTPConnection(HOST, PORT, timeout=20)
                self.addCleanup(conn.close)
                want_headers = [("Connection", "Keep-Alive"), ("Content-Length", str(len(body)))]

                conn.request("HEAD", path, headers={"Connection": "Keep-Alive"})
                response = conn.getresponse()
                self.assertEqual((response.status, response.reason), (200, "OK"), "HEAD's status")
                self.assertEqual(response.getheaders(), want_headers, "HEAD's headers")
                self.assertEqual(response.read(), b"", "HEAD's body")
                sock = conn.sock
                self.assertIsNotNone(sock, "the connection is kept after HEAD")

                conn.request("GET", path, headers={"Connection": "Keep-Alive"})
                try:
                    response = conn.getresponse()
                except http.client.HTTPException as error:
                    self.fail(f"GET after HEAD: {type(error).__name__}: {str(error)[:60]!r}")
                self.assertEqual((response.status, response.reason), (200, "OK"), "GET's status")
                self.assertEqual(response.getheaders(), want_headers, "GET's headers")
                got = response.read()
                self.assertTrue(got == body, f"GET's body differs ({len(got)} bytes, want {len(body)}): {got[:60]!r}")
                self.assertIs(conn.sock, sock, "GET went on the HEAD's socket")


if __name__ == "__main__":
    unittest.main(verbosity=2)
