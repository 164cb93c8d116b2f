#!/usr/bin/python3
"""wget against the server that harness.py runs: one download of the 20 MiB file."""

import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from cases import URL, WWW

WGET = shutil.which("wget")


class Wget(unittest.TestCase):
    def test_download_is_byte_for_byte(self):
        tmp = Path(tempfile.mkdtemp(prefix="orvane-wget-"))
        self.addCleanup(shutil.rmtree, tmp)
        out = tmp / "big.bin"
        run = subprocess.run([WGET, "-nv", "--tries=1", "--timeout=20", "-O", out, URL + "/big.bin"],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, f"wget failed: {run.stderr.strip()}")
        got, want = out.read_bytes(), (WWW / "big.bin").read_bytes()
        self.assertEqual(len(got), len(want), "downloaded size")
        if got != want:
            first = next(i for i, (a, b) in enumerate(zip(got, want)) if a != b)
            self.fail(f"the download differs from byte {first} on")


if __name__ == "__main__":
    if not WGET:
        print("SKIP: wget is not on PATH (scripts/install-deps.sh interop)")
        sys.exit(77)
    unittest.main(verbosity=2)
