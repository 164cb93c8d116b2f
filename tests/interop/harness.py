#!/usr/bin/python3
"""Runs one client program against the built server binary.

    harness.py CLIENT [ARG...]

Starts $ORVANE_BINARY on its fixed port 8080 in a fresh working directory holding a www/ of its
own (a 20 MiB file of random bytes and a small text file), runs the client with ORVANE_URL,
ORVANE_WS_URL and ORVANE_WWW in its environment, then stops the server the way a user does: one
byte on its standard input. Exits with the client's status (77 stays a skip), or 1 when the server
did not start or did not stop with status 0.
"""

import ctypes
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

PORT = 8080
BIG_FILE_SIZE = 20 * 1024 * 1024
HELLO = b"Hello from the interop test.\n"
# Below ctest's timeouts, so a hung client still lets the server be stopped here.
CLIENT_TIMEOUT = float(os.environ.get("ORVANE_CLIENT_TIMEOUT", "150"))
# The server looks for a key once a second, and its tear-down may take up to 3 s more.
STOP_TIMEOUT = 20.0


def port_open():
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=1):
            return True
    except OSError:
        return False


def die_with_parent():
    # The server ignores end of file on stdin: should this process die, the kernel ends it.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def fetch_hello():
    """GET /hello.txt as raw bytes, the whole response up to the server's close."""
    with socket.create_connection(("127.0.0.1", PORT), timeout=5) as sock:
        sock.sendall(b"GET /hello.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        chunks = []
        while chunk := sock.recv(65536):
            chunks.append(chunk)
    return b"".join(chunks)


def start(binary, workdir):
    if port_open():
        raise RuntimeError(f"port {PORT} is already in use by another process")
    server = subprocess.Popen(
        [binary],
        cwd=workdir,
        stdin=subprocess.PIPE,
        stdout=open(workdir / "stdout.txt", "wb"),
        stderr=open(workdir / "stderr.txt", "wb"),
        preexec_fn=die_with_parent,
    )
    deadline = time.monotonic() + 10
    while not port_open():
        if server.poll() is not None:
            raise RuntimeError(f"server exited early with status {server.returncode}: "
                               f"{(workdir / 'stderr.txt').read_text(errors='replace')}")
        if time.monotonic() > deadline:
            raise RuntimeError(f"server does not listen on port {PORT} after 10 s")
        time.sleep(0.025)
    # The listener must be ours, not a stray server's that took the port meanwhile.
    wanted = b"HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: %d\r\n\r\n%s" % (len(HELLO), HELLO)
    got = fetch_hello()
    if got != wanted:
        raise RuntimeError(f"the server on port {PORT} is not ours: GET /hello.txt gave {got[:200]!r}")
    return server


def stop(server):
    """Presses a key; kills the server by its pid only when it does not stop. True on status 0."""
    if server.poll() is None:
        try:
            server.stdin.write(b"q")
            server.stdin.flush()
        except BrokenPipeError:
            pass
    try:
        status = server.wait(STOP_TIMEOUT)
    except subprocess.TimeoutExpired:
        print(f"FAIL: the server did not stop within {STOP_TIMEOUT:.0f} s of a key press; killed")
        server.kill()
        server.wait()
        return False
    if status != 0:
        print(f"FAIL: the server stopped with status {status}")
        return False
    return True


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    binary = os.environ.get("ORVANE_BINARY") or str(Path(__file__).resolve().parents[2] / "build" / "orvane")
    if not os.access(binary, os.X_OK):
        print(f"SKIP: server binary not built: {binary}")
        return 77
    # ctest ends a test that runs too long with a signal: still stop the server.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

    with tempfile.TemporaryDirectory(prefix="orvane-interop-") as tmp:
        workdir = Path(tmp)
        www = workdir / "www"
        www.mkdir()
        (www / "big.bin").write_bytes(os.urandom(BIG_FILE_SIZE))
        (www / "hello.txt").write_bytes(HELLO)

        try:
            server = start(binary, workdir)
        except RuntimeError as error:
            print(f"FAIL: {error}")
            return 1
        status = 1
        try:
            env = dict(os.environ,
                       ORVANE_URL=f"http://127.0.0.1:{PORT}",
                       ORVANE_WS_URL=f"ws://127.0.0.1:{PORT}/",
                       ORVANE_WWW=str(www))
            client = subprocess.Popen(sys.argv[1:], env=env)
            try:
                status = client.wait(CLIENT_TIMEOUT)
            except subprocess.TimeoutExpired:
                print(f"FAIL: {sys.argv[1:]} still running after {CLIENT_TIMEOUT:.0f} s; killed")
            finally:
                if client.poll() is None:
                    client.kill()
                    client.wait()
        finally:
            if not stop(server):
                status = 1
            if status not in (0, 77):
                trace = (workdir / "stdout.txt").read_bytes()
                stderr = (workdir / "stderr.txt").read_bytes()
                print(f"server stdout ({len(trace)} bytes), last 400: {trace[-400:]!r}")
                print(f"server stderr: {stderr[-400:]!r}")
        return status


if __name__ == "__main__":
    sys.exit(main())
