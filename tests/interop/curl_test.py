#!/usr/bin/python3
"""curl against the server that harness.py runs: HEAD then GET on one kept connection, a
download of the 20 MiB file, an upload that asks for 100 Continue, and an h2c upgrade."""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from cases import URL, WWW, head, http_cases

CURL = shutil.which("curl")


def last_line(text):
    lines = text.strip().splitlines()
    return lines[-1] if lines else ""


class Curl(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="orvane-curl-"))
        self.addCleanup(shutil.rmtree, self.tmp)

    def curl(self, *args):
        # Callers give each transfer a --max-time: a response that never ends fails, not hangs.
        return subprocess.run([CURL, "-sS", *args], capture_output=True, text=True, timeout=60)

    def test_head_then_get_on_one_connection(self):
        for path, body in http_cases():
            with self.subTest(path=path):
                head_out, get_out, get_body = self.tmp / "head1", self.tmp / "head2", self.tmp / "body2"
                run = self.curl(
                    "-v", "--max-time", "20", "-I", "-H", "Connection: Keep-Alive", "-D", head_out,
                    "-o", "/dev/null", "-w", "%{num_connects}\n", URL + path,
                    "--next",
                    "--max-time", "20", "-H", "Connection: Keep-Alive", "-D", get_out,
                    "-o", get_body, "-w", "%{num_connects}\n", URL + path)
                self.assertEqual(run.returncode, 0, f"curl failed: {last_line(run.stderr)}")
                self.assertEqual(head_out.read_bytes(), head(len(body)), "HEAD's head")
                self.assertEqual(get_out.read_bytes(), head(len(body)), "GET's head")
                self.assertTrue(get_body.read_bytes() == body, f"GET's body differs ({get_body.stat().st_size} bytes, want {len(body)})")
                self.assertEqual(run.stdout.split(), ["1", "0"], "connections opened by HEAD, GET: the GET reuses the HEAD's")
                # curl drops bytes that came after a head in the same read, and says so.
                excess = [line for line in run.stderr.splitlines() if line.startswith("* Excess found")]
                self.assertEqual(excess, [], "curl's notes of bytes after a response")

    def test_download_of_the_big_file(self):
        out, head_out = self.tmp / "big.bin", self.tmp / "head"
        run = self.curl("--max-time", "60", "-D", head_out, "-o", out, URL + "/big.bin")
        self.assertEqual(run.returncode, 0, f"curl failed: {last_line(run.stderr)}")
        want = WWW / "big.bin"
        # No Connection header from curl: the server closes after the response.
        self.assertEqual(head_out.read_bytes(), head(want.stat().st_size, "Close"))
        self.assertEqual(hashlib.sha256(out.read_bytes()).hexdigest(),
                         hashlib.sha256(want.read_bytes()).hexdigest(), "sha256 of the download")


    def test_upload_gets_100_continue_before_its_body(self):
        # Above 1 MiB curl sends Expect: 100-continue. It waits for the interim answer longer than
        # the whole transfer may take, so the upload fails unless the server sends it.
        upload, out, head_out = self.tmp / "upload.bin", self.tmp / "body", self.tmp / "head"
        upload.write_bytes(os.urandom(2 * 1000 * 1000))
        run = self.curl("-v", "--max-time", "20", "--expect100-timeout", "30",
                        "--data-binary", f"@{upload}", "-D", head_out, "-o", out, URL + "/hello.txt")
        self.assertEqual(run.returncode, 0, f"curl failed: {last_line(run.stderr)}")
        self.assertIn("> Expect: 100-continue", run.stderr.splitlines(), "what curl asked")
        self.assertIn("< HTTP/1.1 100 Continue", run.stderr.splitlines(), "the interim answer")
        hello = (WWW / "hello.txt").read_bytes()
        self.assertEqual(head_out.read_bytes(), b"HTTP/1.1 100 Continue\r\n\r\n" + head(len(hello), "Close"))
        self.assertEqual(out.read_bytes(), hello)

    def test_http2_upgrade_is_served_as_http_1_1(self):
        # --http2 on a plain URL asks to upgrade to h2c; the server answers the request itself.
        head_out, out = self.tmp / "head", self.tmp / "body"
        run = self.curl("--http2", "--max-time", "20", "-D", head_out, "-o", out, URL + "/hello.txt")
        self.assertEqual(run.returncode, 0, f"curl failed: {last_line(run.stderr)}")
        hello = (WWW / "hello.txt").read_bytes()
        self.assertEqual(head_out.read_bytes(), head(len(hello), "Close"))
        self.assertEqual(out.read_bytes(), hello)


if __name__ == "__main__":
    if not CURL:
        print("SKIP: curl is not on PATH (scripts/install-deps.sh interop)")
        sys.exit(77)
    unittest.main(verbosity=2)
