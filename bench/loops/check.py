#!/usr/bin/env python3
"""Checks that each prototype answers as the benchmark assumes, byte for byte: one request, 40
pipelined, a request split across two writes, a Close answer, a full buffer with no complete
request, and 20,000 pipelined requests from a client that reads nothing for a second (so the
server's writes block and are finished later). Prints one line per binary; exits 1 if any differs.
Run it in a network namespace of its own, on the release or the sanitizer build:
  unshare --net sh -c 'ip link set lo up; python3 bench/loops/check.py bench/loops/build-asan'"""

import os
import socket
import subprocess
import sys
import threading
import time

KEEP = b"HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 185\r\n\r\n" + b"x" * 185
CLOSE = KEEP.replace(b"Keep-Alive", b"Close")
REQUEST = b"GET / HTTP/1.1\r\nHost: x\r\nConnection: Keep-Alive\r\n\r\n"
PLAIN = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
BINARIES = [["asio_wait"], ["asio_speculative"], ["asio_uring"], ["own_epoll"], ["own_epoll", "--accept=exclusive"],
            ["own_epoll", "--accept=thread"], ["own_epoll", "--accept=batch"], ["own_uring"]]


def connect(port):
    for _ in range(200):
        try:
            s = socket.create_connection(("127.0.0.1", port))
            s.settimeout(10)
            return s
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"nothing listens on {port}")


def receive(s, size):
    data = b""
    while len(data) < size:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        data += chunk
    return data


def check(path, options, port):
    failures = []
    server = subprocess.Popen([path, str(port)] + options, stdin=subprocess.PIPE)
    try:
        s = connect(port)
        s.sendall(REQUEST)
        if receive(s, len(KEEP)) != KEEP:
            failures.append("one request")
        s.sendall(REQUEST * 40)
        if receive(s, 40 * len(KEEP)) != KEEP * 40:
            failures.append("40 pipelined")
        s.sendall(REQUEST[:10])
        time.sleep(0.05)
        s.sendall(REQUEST[10:])
        if receive(s, len(KEEP)) != KEEP:
            failures.append("split request")
        s.sendall(PLAIN)
        if receive(s, len(CLOSE) + 1) != CLOSE:
            failures.append("Close answer, then end of file")
        s.close()

        s = connect(port)
        s.sendall(b"G" * 2000)
        try:
            if s.recv(10) != b"":
                failures.append("answered a request that fills the buffer")
        except ConnectionResetError:
            pass
        s.close()

        s = connect(port)
        count = 20000
        sender = threading.Thread(target=lambda: s.sendall(REQUEST * count))
        sender.start()
        time.sleep(1.0)
        if receive(s, count * len(KEEP)) != KEEP * count:
            failures.append("blocked writes")
        sender.join()
        s.close()
    except (OSError, RuntimeError) as e:
        failures.append(repr(e))
    finally:
        server.stdin.write(b"q")
        server.stdin.flush()
        rc = server.wait(timeout=15)
        if rc != 0:
            failures.append(f"exit status {rc}")
    return failures


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "build")
    bad = 0
    for i, binary in enumerate(BINARIES):
        failures = check(os.path.join(build, binary[0]), binary[1:], 9601 + i)
        print(f"{' '.join(binary):28} {'ok' if not failures else 'FAILED: ' + ', '.join(failures)}", flush=True)
        bad += bool(failures)
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
