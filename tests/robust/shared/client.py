"""One-connection clients: connects, outcomes of what the server sends, WebSocket frames and
timed requests."""

import base64
import hashlib
import os
import socket
import struct
import time

from shared.www import CLOSE_TOO_BIG, HELLO, HOST, PORT, SITE_PAGE, WS_GUID, response


def connect(timeout=2.0):
    sock = socket.create_connection((HOST, PORT), timeout=timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def send_quietly(sock, data):
    try:
        sock.sendall(data)
        return True
    except OSError:
        # The server may close while a large malformed input is still on its way.
        return False


def read_outcome(sock, wait):
    """Reads until the server closes or `wait` seconds pass: (bytes, closed)."""
    data = b""
    deadline = time.monotonic() + wait
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return data, False
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            return data, False
        except OSError:
            return data, True
        if not chunk:
            return data, True
        data += chunk


def read_exact(sock, size, wait=5.0):
    data = b""
    deadline = time.monotonic() + wait
    while len(data) < size:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        sock.settimeout(left)
        try:
            chunk = sock.recv(size - len(data))
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    return data


class Probe:
    """A well-behaved client: one keep-alive connection and fresh connections, exact answers."""

    def __init__(self):
        self.sent = 0
        self.exact = 0
        self.failures = []
        self.keep = None

    def check(self):
        self._fresh()
        self._kept()

    def _fresh(self):
        self.sent += 1
        try:
            with connect() as sock:
                sock.sendall(b"GET /hello.txt HTTP/1.1\r\nHost: x\r\n\r\n")
                data, closed = read_outcome(sock, 2.0)
        except OSError as error:
            data, closed = repr(error).encode(), False
        if data == response(HELLO) and closed:
            self.exact += 1
        else:
            self.failures.append(data[:80])

    def _kept(self):
        self.sent += 1
        want = response(SITE_PAGE, keep_alive=True)
        try:
            if self.keep is None:
                self.keep = connect()
            self.keep.sendall(b"GET /asd HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n")
            data = read_exact(self.keep, len(want), 2.0)
        except OSError as error:
            data = repr(error).encode()
        if data == want:
            self.exact += 1
        else:
            self.failures.append(data[:80])
            self.close()

    def close(self):
        if self.keep is not None:
            self.keep.close()
            self.keep = None


def handshake(sock, wait=2.0):
    key = base64.b64encode(os.urandom(16))
    sock.sendall(b"GET /chat HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Key: " + key + b"\r\nSec-WebSocket-Version: 13\r\n\r\n")
    accept = base64.b64encode(hashlib.sha1(key + WS_GUID).digest())
    want = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    return read_exact(sock, len(want), wait) == want


def client_frame(opcode, payload, fin=True, length_form=None):
    mask = os.urandom(4)
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload) if length_form is None else length_form
    if n <= 125:
        head += bytes([0x80 | n])
    elif n <= 0xFFFF:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def echo_of(payload):
    n = len(payload)
    if n <= 125:
        return bytes([0x81, n]) + payload
    if n <= 0xFFFF:
        return bytes([0x81, 126]) + struct.pack(">H", n) + payload
    return bytes([0x81, 127]) + struct.pack(">Q", n) + payload


def frame_outcome(data, limit=16 * 1024 * 1024):
    """What the server does with these bytes: ('echo', expected bytes), ('close', bytes) or ('wait', bytes)."""
    out = b""
    joined, used = b"", 0
    while len(data) - used >= 2:
        b0, b1 = data[used], data[used + 1]
        n, head = b1 & 0x7F, 2
        if n in (126, 127):
            width = 2 if n == 126 else 8
            if len(data) - used < 2 + width:
                break
            n = int.from_bytes(data[used + 2:used + 2 + width], "big")
            head += width
        fin, opcode = b0 & 0x80, b0 & 0x0F
        # Refused from its length alone: a message may carry at most `limit` bytes.
        joins = not fin or opcode == 0
        if n > limit or (joins and n > limit - len(joined)):
            return "close", out + CLOSE_TOO_BIG
        masked = b1 & 0x80
        head += 4 if masked else 0
        if len(data) - used < head + n:
            break
        mask = data[used + head - 4:used + head] if masked else b"\0\0\0\0"
        payload = bytes(c ^ mask[i % 4] for i, c in enumerate(data[used + head:used + head + n]))
        used += head + n
        if fin and opcode != 0:
            out += echo_of(payload)
        elif not fin:
            joined += payload
        else:
            out += echo_of(joined + payload)
            joined = b""
    return ("wait" if used < len(data) else "echo"), out


def request_latency(connect_timeout=2.0):
    started = time.perf_counter()
    with connect(connect_timeout) as sock:
        sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        got, _ = read_outcome(sock, 2.0)
    elapsed = time.perf_counter() - started
    return elapsed if got == response(SITE_PAGE) else None


def latencies(duration, limit):
    samples, failures = [], 0
    end = time.monotonic() + duration
    while time.monotonic() < end and len(samples) + failures < limit:
        try:
            value = request_latency()
        except OSError:
            value = None
        if value is None:
            failures += 1
        else:
            samples.append(value)
        time.sleep(0.002)
    return samples, failures


def percentile(samples, p):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p))] * 1000 if ordered else float("nan")
