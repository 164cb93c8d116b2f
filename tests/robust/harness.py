#!/usr/bin/env python3
"""Fault harness for the built server: hostile HTTP and WebSocket input, slow clients, descriptor
exhaustion, clients that never read, clients that vanish, busy clients beside probes that time
every answer, bursts of unfinished heads, and thousands of clients at once that each make the
server hold memory. Python standard library only. Meant to run in a network namespace of its own
(run.sh enters one as root); the memory-holding mixes run only there.

Every scenario is bounded in time and count. Prints one table; exits non-zero when the server died
or a hard check failed (a wrong answer to a valid request, a server that stops answering). Goals
that are figures (latency, CPU, memory) are reported in the "goal met" column and never fail the
run on their own.
"""

import argparse
import base64
import concurrent.futures
import hashlib
import json
import multiprocessing
import os
import random
import re
import resource
import selectors
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

PORT = 8080
HOST = "127.0.0.1"
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SITE_PAGE = (b"<html><script>var blocked = false; document.addEventListener(\"visibilitychange\", "
             b"function() { if (!blocked && document.hidden) {blocked = true;alert('Blocked once');}});"
             b"</script></html>")
NOT_FOUND = b"<html>404 :(</html>"
HELLO = b"Hello from the fault harness.\n"
BIG_SIZE = 1024 * 1024
# A worker keeps the descriptor of a file it served until unused this long (kKeptDescriptorIdle).
KEPT_DESCRIPTOR_IDLE = 5
WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
CLOSE_TOO_BIG = b"\x88\x02\x03\xf1"
# The whole answer to a request the parser rejects: malformed, a head too large, no memory for it.
REFUSAL = re.compile(rb"HTTP/1\.1 (400 Bad Request|431 Request Header Fields Too Large|"
                     rb"503 Service Unavailable)\r\nConnection: Close\r\nContent-Length: 0\r\n\r\n\Z")
CLK_TCK = os.sysconf("SC_CLK_TCK")
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import machine  # noqa: E402  (shared with the benchmarks)


def response(body, keep_alive=False):
    connection = b"Keep-Alive" if keep_alive else b"Close"
    return (b"HTTP/1.1 200 OK\r\nConnection: " + connection + b"\r\nContent-Length: " +
            str(len(body)).encode() + b"\r\n\r\n" + body)


# Descriptors the harness asks for, where it may raise its hard limit (as root): thousands of
# connections at once, and the server, which inherits it, holds one for each.
WANTED_DESCRIPTORS = 65536


class Server:
    """The built binary in a scratch directory with its own www/, stopped through its stdin."""

    def __init__(self, binary, workdir, nofile=None):
        self.binary = binary
        self.workdir = workdir
        self.nofile = nofile
        self.proc = None
        self.stderr_path = os.path.join(workdir, "stderr-%s.log" % (nofile or "default"))

    def start(self):
        # Other test runs share the fixed port; give them a moment to finish.
        deadline = time.monotonic() + 120
        while True:
            with socket.socket() as probe:
                if probe.connect_ex((HOST, PORT)) != 0:
                    break
            if time.monotonic() > deadline:
                raise SystemExit("port %d is already in use; stop whatever listens there" % PORT)
            time.sleep(0.5)
        limit = self.nofile

        def preexec():
            if limit:
                # Both limits: the server raises its soft limit to the hard one.
                resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

        self.stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([self.binary], cwd=self.workdir, stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=self.stderr,
                                     preexec_fn=preexec)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise SystemExit("server exited at start-up with status %s" % self.proc.returncode)
            with socket.socket() as probe:
                if probe.connect_ex((HOST, PORT)) == 0:
                    return self
            time.sleep(0.05)
        self.kill()
        raise SystemExit("server did not listen on port %d within 10 s" % PORT)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        """Presses the key; True when the server exited cleanly on its own."""
        if self.proc is None:
            return True
        clean = False
        if self.alive():
            try:
                self.proc.stdin.write(b"q")
                self.proc.stdin.flush()
            except OSError:
                pass
            try:
                clean = self.proc.wait(timeout=5) == 0
            except subprocess.TimeoutExpired:
                self.kill()
        self.stderr.close()
        self.proc = None
        return clean

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.proc.pid) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK

    def rss_mib(self):
        with open("/proc/%d/status" % self.proc.pid) as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        return 0.0

    def open_sockets(self):
        # Sockets tell of connections, and open files of downloads; the event loops' own
        # descriptors and the standard streams stay as they are.
        count = 0
        for fd in os.listdir("/proc/%d/fd" % self.proc.pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (self.proc.pid, fd))
            except OSError:
                continue
            count += target.startswith("socket:") or "/www/" in target
        return count

    def stderr_lines(self):
        self.stderr.flush()
        with open(self.stderr_path, "rb") as log:
            return log.read().splitlines()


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


# ---------------------------------------------------------------------------------------------
# Hostile HTTP input. Each generator returns complete bytes: either malformed in a way the parser
# must reject, or (where noted) valid HTTP whose answer is known.

def gen_request_line(rng):
    lines = [b"GET / HTTP/1.1 extra", b"GET / HTTX/1.1", b"GET / HTTP/1.1x", b"G\x01T / HTTP/1.1",
             b"GET /\x7f HTTP/1.1", b"GET http://host HTTP/1.1", b"GET http:// HTTP/1.1",
             b"/ GET HTTP/1.1", b"GET / HTTP/1", b"GET / HTTP/1.", b"GET\t/\tHTTP/1.1",
             b"GET / HTTP/11.1", b"PUTX / HTTP/1.1", b"GET /a b HTTP/1.1", b"GET HTTP/1.1",
             b"GET / HTTP/1.1\rX", b"GET / \x00HTTP/1.1", b"GET /\r\n HTTP/1.1", b"\x16\x03\x01\x02\x00"]
    line = rng.choice(lines)
    if rng.random() < 0.5:
        # Flip one byte of the method or protocol: never a byte that could start a body.
        line = bytearray(line)
        spot = rng.randrange(len(line))
        line[spot] = rng.choice(b"\x00\x01\x7f\x80\xff@[{")
        line = bytes(line)
    return line + b"\r\nHost: x\r\n\r\n"


def gen_oversized_header(rng):
    size = rng.choice([rng.randrange(8 * 1024, 100 * 1024), 81 * 1024, 100 * 1024])
    if rng.random() < 0.5:
        return b"GET / HTTP/1.1\r\nX-Big: " + b"a" * size + b"\r\n\r\n"
    count = size // 12
    return b"GET / HTTP/1.1\r\n" + b"".join(b"X-%07d: v\r\n" % i for i in range(count)) + b"\r\n"


def gen_bad_chunked(rng):
    bodies = [b"ZZ\r\nhello\r\n0\r\n\r\n", b"5\r\nhelloXX\r\n0\r\n\r\n", b"-1\r\nx\r\n0\r\n\r\n",
              b"FFFFFFFFFFFFFFFFFF\r\n", b"5 5\r\nhello\r\n0\r\n\r\n", b"0x5\r\nhello\r\n0\r\n\r\n",
              b"5\r\nhello\r\n0\r\nbad trailer\r\n\r\n", b"\r\n\r\n", b"5;\x01=x\r\nhello\r\n0\r\n\r\n"]
    return (b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + rng.choice(bodies))


def gen_length_and_chunked(rng):
    forms = [b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
             b"Transfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n0\r\n\r\n",
             b"Content-Length: 1\r\nContent-Length: 2\r\n\r\nab",
             b"Content-Length: abc\r\n\r\n",
             b"Content-Length: 99999999999999999999999\r\n\r\n",
             b"Content-Length: -1\r\n\r\n"]
    return b"POST / HTTP/1.1\r\n" + rng.choice(forms)


def gen_nul_non_ascii(rng):
    base = bytearray(b"GET /hello.txt HTTP/1.1\r\nHost: x\r\nX-Name: value\r\n\r\n")
    # Inside the request line or a header name: both must be rejected there.
    spot = rng.choice([rng.randrange(0, 3), rng.randrange(25, 31), rng.randrange(34, 40)])
    base[spot:spot] = bytes([rng.choice([0, 0x80, 0xc3, 0xff, 0x01, 0x7f])])
    return bytes(base)


def gen_random_bytes(rng):
    # Never starting with a letter, so the stream cannot pass for the start of a message.
    first = bytes([rng.choice([b for b in range(256) if not chr(b).isalpha() and b not in b"\r\n"])])
    return first + bytes(rng.randrange(256) for _ in range(rng.randrange(0, 2048))) + b"\r\n\r\n"


def gen_valid_oddities(rng):
    """Looks hostile, is HTTP: (bytes, exact answer)."""
    forms = [
        (b"POST /hello.txt HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", response(HELLO)),
        (b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         response(SITE_PAGE)),
        (b"GET /hello.txt HTTP/1.1\r\nX-Utf8: caf\xc3\xa9\r\n\r\n", response(HELLO)),
        (b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", response(NOT_FOUND)),
        (b"GET /%68ello.txt HTTP/1.1\r\n\r\n", response(NOT_FOUND)),
        (b"GET /asd/../hello.txt HTTP/1.0\r\n\r\n", response(SITE_PAGE)),
        (b"OPTIONS * HTTP/1.1\r\n\r\n", response(NOT_FOUND)),
        (b"GET / HTTP/1.1\r\nX-Long: " + b"b" * 60000 + b"\r\n\r\n", response(SITE_PAGE)),
    ]
    return rng.choice(forms)


HOSTILE = [("broken request line", gen_request_line), ("oversized header", gen_oversized_header),
           ("invalid chunked body", gen_bad_chunked), ("Content-Length with chunked", gen_length_and_chunked),
           ("NUL / non-ASCII byte", gen_nul_non_ascii), ("random bytes", gen_random_bytes)]


def storm_one(data, expect):
    """One hostile connection: 'closed', 'answered' (exact when `expect` is set), 'wrong' or 'hung'."""
    try:
        with connect() as sock:
            send_quietly(sock, data)
            got, closed = read_outcome(sock, 2.0)
    except OSError:
        return "closed"
    if expect is not None:
        return "answered" if got == expect and closed else "wrong"
    if got:
        if not closed:
            return "hung"
        if got.startswith(b"HTTP/1.1 200 OK\r\n"):
            return "answered"
        # A rejected request is answered with why, and its connection ends.
        return "refused" if REFUSAL.match(got) else "wrong"
    return "closed" if closed else "hung"


def truncated_requests(count, rng, report):
    """Valid requests cut short: the server must wait for the rest (header deadline 60 s), then answer."""
    full = [(b"GET /hello.txt HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"p" * 200 + b"\r\n\r\n", response(HELLO)),
            (b"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789", response(SITE_PAGE)),
            (b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", response(SITE_PAGE))]
    pending = []
    for _ in range(count):
        data, want = rng.choice(full)
        cut = rng.randrange(1, len(data))
        sock = connect()
        sock.sendall(data[:cut])
        pending.append((sock, data[cut:], want))
    time.sleep(2.0)
    waiting = finished = 0
    for sock, rest, want in pending:
        sock.setblocking(False)
        try:
            sock.recv(1)
        except BlockingIOError:
            # Neither an answer nor a close: still waiting for the rest.
            waiting += 1
        except OSError:
            pass
        sock.setblocking(True)
        if send_quietly(sock, rest):
            got, closed = read_outcome(sock, 2.0)
            finished += got == want and closed
        sock.close()
    report.row("  truncated (server waits for the rest)", count,
               "%d still waiting after 2 s; %d answered exactly once finished" % (waiting, finished),
               waiting == count and finished == count, hard=finished == count)


def scenario_http_storm(server, args, report):
    rng = random.Random(args.seed)
    inputs = []
    for _ in range(args.http_inputs):
        if rng.random() < 0.1:
            data, want = gen_valid_oddities(rng)
            inputs.append(("valid but unusual", data, want))
        else:
            name, gen = rng.choice(HOSTILE)
            inputs.append((name, gen(rng), None))
    probe = Probe()
    outcomes = {}
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=64) as pool:
        for begin in range(0, len(inputs), 250):
            batch = inputs[begin:begin + 250]
            results = pool.map(lambda item: storm_one(item[1], item[2]), batch)
            for (name, _, _), outcome in zip(batch, results):
                outcomes.setdefault(name, {}).setdefault(outcome, 0)
                outcomes[name][outcome] += 1
            probe.check()
    probe.close()
    elapsed = time.monotonic() - started
    hung = sum(o.get("hung", 0) for o in outcomes.values())
    wrong = sum(o.get("wrong", 0) for o in outcomes.values())
    report.section("HTTP storm: %d inputs in %.1f s" % (len(inputs), elapsed))
    for name in sorted(outcomes):
        o = outcomes[name]
        detail = ", ".join("%s %d" % (k, o[k]) for k in sorted(o))
        report.row("  " + name, sum(o.values()), detail, o.get("hung", 0) == 0,
                   hard=o.get("wrong", 0) == 0)
    truncated_requests(args.truncated, rng, report)
    report.row("malformed connections open after 2 s", hung, "goal 0", hung == 0)
    report.row("valid requests in between answered exactly", "%d/%d" % (probe.exact, probe.sent),
               "; ".join(repr(f) for f in probe.failures[:2]), probe.exact == probe.sent,
               hard=probe.exact == probe.sent and wrong == 0)
    report.row("server up", "", "", server.alive(), hard=server.alive())


# ---------------------------------------------------------------------------------------------
# Hostile WebSocket frames after a valid handshake.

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


def gen_ws(rng):
    kind = rng.choice(["reserved opcode", "length up to 2^63", "frames over one read pass",
                       "truncated frame", "random bytes"])
    if kind == "reserved opcode":
        data = client_frame(rng.choice([3, 4, 5, 6, 7, 11, 12, 13, 14, 15]), os.urandom(rng.randrange(0, 100)))
    elif kind == "length up to 2^63":
        data = client_frame(1, b"", length_form=rng.choice([2 ** 63, 2 ** 63 - 1, 2 ** 64 - 1, 2 ** 32, 65536]))
    elif kind == "frames over one read pass":
        data = b"".join(client_frame(rng.choice([1, 2, 0]), os.urandom(rng.randrange(1017, 70000)),
                                     fin=rng.random() < 0.7) for _ in range(rng.randrange(1, 4)))
    elif kind == "truncated frame":
        whole = client_frame(1, os.urandom(rng.randrange(1, 1000)))
        data = whole[:rng.randrange(1, len(whole))]
    else:
        data = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 3000)))
    return kind, data


def ws_one(data):
    try:
        with connect() as sock:
            if not handshake(sock):
                return "no handshake", False
            expect, want = frame_outcome(data)
            send_quietly(sock, data)
            if expect == "wait":
                got, closed = read_outcome(sock, 2.0)
                # Waiting for the rest of a frame is right; WebSocket has no deadline.
                return ("waiting (frame incomplete)" if got == want and not closed else "wrong"), True
            if expect == "close":
                got, closed = read_outcome(sock, 2.0)
                if closed and got == want:
                    return "closed with 1009", True
                return ("hung" if not closed else "wrong"), got.startswith(want[:-4])
            got = read_exact(sock, len(want), 2.0)
            if got != want:
                return ("hung" if not got else "wrong"), False
            return "echoed", True
    except OSError:
        return "wrong", False


def scenario_ws_storm(server, args, report):
    rng = random.Random(args.seed + 1)
    cases = [gen_ws(rng) for _ in range(args.ws_connections)]
    outcomes = {}
    probe = Probe()
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=64) as pool:
        for begin in range(0, len(cases), 100):
            batch = cases[begin:begin + 100]
            for (kind, _), (outcome, _) in zip(batch, pool.map(lambda c: ws_one(c[1]), batch)):
                outcomes.setdefault(kind, {}).setdefault(outcome, 0)
                outcomes[kind][outcome] += 1
            probe.check()
    probe.close()
    report.section("WebSocket storm: %d connections in %.1f s" % (len(cases), time.monotonic() - started))
    hung = 0
    for kind in sorted(outcomes):
        o = outcomes[kind]
        hung += o.get("hung", 0)
        bad = o.get("wrong", 0) + o.get("no handshake", 0)
        report.row("  " + kind, sum(o.values()), ", ".join("%s %d" % (k, o[k]) for k in sorted(o)),
                   o.get("hung", 0) == 0 and bad == 0, hard=bad == 0)
    report.row("malformed connections open after 2 s", hung,
               "goal 0 (incomplete frames wait by design)", hung == 0)
    report.row("valid requests in between answered exactly", "%d/%d" % (probe.exact, probe.sent),
               "", probe.exact == probe.sent, hard=probe.exact == probe.sent)
    report.row("server up", "", "", server.alive(), hard=server.alive())


# ---------------------------------------------------------------------------------------------
# Slow clients, out-of-descriptor floods, clients that never read, clients that vanish.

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


def slowloris_main(count, seconds):
    """Child process: `count` clients trickle one header byte a second, then report how many stayed open."""
    machine.raise_descriptor_limit(WANTED_DESCRIPTORS)
    # Stay within this process's descriptors; the parent reports how many there were.
    count = min(count, resource.getrlimit(resource.RLIMIT_NOFILE)[0] - 64)
    socks = []
    for _ in range(count):
        sock = connect(5.0)
        sock.sendall(b"GET / HTTP/1.1\r\nX-Slow: ")
        socks.append(sock)
    print("ready", flush=True)
    end = time.monotonic() + seconds
    tick = 0
    while time.monotonic() < end:
        # Each client one byte a second, spread over the second as independent clients would be.
        time.sleep(0.1)
        for sock in socks[tick % 10::10]:
            try:
                sock.send(b"s")
            except OSError:
                pass
        tick += 1
    alive = 0
    for sock in socks:
        sock.setblocking(False)
        try:
            alive += sock.recv(1) != b""
        except BlockingIOError:
            alive += 1
        except OSError:
            pass
        sock.close()
    print("alive %d" % alive, flush=True)


def scenario_slow_clients(server, args, report):
    report.section("Slow clients: %d slow-header clients for %d s" % (args.slow_clients, args.slow_seconds))
    idle, _ = latencies(args.latency_seconds, 2000)
    child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--slowloris",
                              str(args.slow_clients), str(args.slow_seconds)],
                             stdout=subprocess.PIPE, text=True)
    ready = child.stdout.readline().strip() == "ready"
    loaded, failures = latencies(args.slow_seconds, 100000)
    try:
        tail = child.communicate(timeout=args.slow_seconds + 30)[0]
    except subprocess.TimeoutExpired:
        child.kill()
        tail = child.communicate()[0]
    alive = int(tail.split()[-1]) if tail.strip().startswith("alive") else -1
    held = min(args.slow_clients, resource.getrlimit(resource.RLIMIT_NOFILE)[0] - 64)
    report.row("idle server: normal client p50 / p99", len(idle),
               "%.2f / %.2f ms" % (percentile(idle, 0.5), percentile(idle, 0.99)), None)
    p99_idle, p99_loaded = percentile(idle, 0.99), percentile(loaded, 0.99)
    report.row("with slow clients: p50 / p99", len(loaded),
               "%.2f / %.2f ms (%.1fx idle p99); %d failed" %
               (percentile(loaded, 0.5), p99_loaded, p99_loaded / p99_idle, failures),
               p99_loaded <= 2 * p99_idle and failures == 0, hard=ready and failures == 0)
    report.row("slow clients still held (header deadline 60 s)", "%d/%d" % (alive, held), "",
               alive == held)
    report.row("server up", "", "", server.alive(), hard=server.alive())


def scenario_descriptors(binary, workdir, args, report):
    report.section("Descriptor limit 128, flooded with %d connections" % args.flood)
    server = Server(binary, workdir, nofile=128).start()
    flood = []
    try:
        for _ in range(args.flood):
            try:
                flood.append(socket.create_connection((HOST, PORT), timeout=1.0))
            except OSError:
                break
        time.sleep(0.5)
        lines_before = len(server.stderr_lines())
        cpu_before, wall_before = server.cpu_seconds(), time.monotonic()
        time.sleep(args.saturated_seconds)
        cpu = (server.cpu_seconds() - cpu_before) / (time.monotonic() - wall_before) * 100
        lines = len(server.stderr_lines()) - lines_before
        for sock in flood:
            sock.close()
        released = time.monotonic()
        recovered = None
        while time.monotonic() - released < 10:
            try:
                # A short connect timeout: a SYN dropped by a full backlog is sent anew at once
                # instead of after the kernel's one-second retry.
                if request_latency(0.1) is not None:
                    recovered = time.monotonic() - released
                    break
            except OSError:
                pass
            time.sleep(0.01)
        report.row("connections established by the flood", len(flood), "", None)
        report.row("CPU while saturated", "%.1f s" % args.saturated_seconds,
                   "%.2f %% of a core; %d diagnostic lines (%.1f/s)" %
                   (cpu, lines, lines / args.saturated_seconds), cpu < 1.0)
        report.row("time to recover after the flood", "",
                   "%.0f ms" % (recovered * 1000) if recovered is not None else "never",
                   recovered is not None and recovered < 1.0, hard=recovered is not None)
        report.row("server up", "", "", server.alive(), hard=server.alive())
    finally:
        for sock in flood:
            sock.close()
        report.row("stopped by its key", "", "", server.stop(), hard=True)


def scenario_never_read(server, args, report):
    report.section("%d clients request the 1 MiB file %d times each without reading" %
                   (args.readers, args.pipelined))
    start = server.rss_mib()
    batch = b"GET /big.bin HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n" * args.pipelined
    socks = []
    for _ in range(args.readers):
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.connect((HOST, PORT))
        sock.setblocking(False)
        socks.append([sock, batch])
    peak = start
    end = time.monotonic() + args.never_read_seconds
    while time.monotonic() < end:
        for item in socks:
            if item[1]:
                try:
                    item[1] = item[1][item[0].send(item[1]):]
                except (BlockingIOError, OSError):
                    pass
        peak = max(peak, server.rss_mib())
        time.sleep(0.05)
    for sock, _ in socks:
        sock.close()
    final = server.rss_mib()
    settle = time.monotonic() + 5
    while time.monotonic() < settle and final - start > 16:
        time.sleep(0.2)
        final = server.rss_mib()
    per_client = (peak - start) / args.readers
    report.row("resident memory start / peak / final", "",
               "%.0f / %.0f / %.0f MiB (peak %.1f MiB per client)" % (start, peak, final, per_client),
               final - start <= 16)
    # High-water mark plus one response, plus what the socket buffers hold, per client.
    report.row("peak within the high-water bound", "", "%.1f MiB per client, bound ~3 MiB" % per_client,
               per_client <= 3.5, hard=per_client <= 8)
    report.row("server up", "", "", server.alive(), hard=server.alive())


def scenario_ws_memory(server, args, report):
    report.section("WebSocket clients that never read: %d send empty frames, one sends endless fragments"
                   % args.ws_readers)
    start = server.rss_mib()
    empty = client_frame(0x1, b"") * 2000
    socks = []
    for _ in range(args.ws_readers):
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.connect((HOST, PORT))
        if not handshake(sock):
            report.row("handshake", "", "failed", False)
            return
        sock.setblocking(False)
        socks.append(sock)
    outcome = {}

    def endless_fragments():
        # Fragments until the joined message passes its 16 MiB limit, then the refusal.
        sock = connect()
        outcome["handshake"] = handshake(sock)
        sock.sendall(client_frame(0x1, b"f" * 1000, fin=False))
        more = client_frame(0x0, b"f" * 1000, fin=False) * 256
        try:
            for _ in range(80):
                sock.sendall(more)
        except OSError:
            pass
        outcome["refused"] = read_exact(sock, 4, 5.0)
        sock.close()

    joined = threading.Thread(target=endless_fragments)
    joined.start()
    peak = start
    end = time.monotonic() + args.never_read_seconds
    while time.monotonic() < end:
        for sock in socks:
            try:
                sock.send(empty)
            except (BlockingIOError, OSError):
                pass
        peak = max(peak, server.rss_mib())
        time.sleep(0.01)
    joined.join()
    for sock in socks:
        sock.close()
    final = server.rss_mib()
    settle = time.monotonic() + 5
    while time.monotonic() < settle and final - start > 24:
        time.sleep(0.2)
        final = server.rss_mib()
    per_client = (peak - start) / (args.ws_readers + 1)
    # The high-water mark counts what each queued echo costs, not its two bytes. Once they are
    # gone the allocator keeps some of what it lent (small echoes fragment its heaps).
    report.row("resident memory start / peak / final", "",
               "%.0f / %.0f / %.0f MiB (peak %.1f MiB per client)" % (start, peak, final, per_client),
               final - start <= 24 and per_client <= 3)
    # Joined past 16 MiB, the message is refused with close status 1009.
    refused = outcome.get("refused", b"")
    report.row("endless fragments refused with 1009", "", repr(refused),
               outcome.get("handshake", False) and refused == b"\x88\x02\x03\xf1")
    report.row("server up", "", "", server.alive(), hard=server.alive())


def scenario_ws_gather(server, args, report):
    clients, part = args.gatherers, 8 * 1024 * 1024
    report.section("%d WebSocket clients each send 8 MiB of a 16 MiB frame and stall" % clients)
    budget_mib = 256
    start = server.rss_mib()
    # A zero masking key leaves the payload as it is: no masking work here.
    head = bytes([0x81, 0x80 | 127]) + struct.pack(">Q", 16 * 1024 * 1024) + b"\0\0\0\0"
    payload = b"g" * part
    socks = [None] * clients
    outcomes = [None] * clients

    def stall(i):
        try:
            sock = connect(timeout=10)
            if not handshake(sock):
                outcomes[i] = "no handshake"
                return
            socks[i] = sock
            send_quietly(sock, head + payload)
            got, closed = read_outcome(sock, 1.0)
            outcomes[i] = ("refused" if got == CLOSE_TOO_BIG and closed else
                           "held" if not got and not closed else "ended" if not got else "wrong")
        except OSError:
            outcomes[i] = "wrong"

    threads = [threading.Thread(target=stall, args=(i,)) for i in range(clients)]
    for thread in threads:
        thread.start()
    peak = start
    while any(thread.is_alive() for thread in threads):
        peak = max(peak, server.rss_mib())
        time.sleep(0.02)
    peak = max(peak, server.rss_mib())
    # A client that sends one small frame meanwhile is echoed.
    echoed = False
    try:
        with connect() as sock:
            if handshake(sock):
                sock.sendall(client_frame(0x1, b"meanwhile"))
                echoed = read_exact(sock, 11, 2.0) == echo_of(b"meanwhile")
    except OSError:
        pass
    for sock in socks:
        if sock is not None:
            sock.close()
    final = server.rss_mib()
    settle = time.monotonic() + 5
    while time.monotonic() < settle and final - start > 16:
        time.sleep(0.1)
        final = server.rss_mib()
    counts = {k: outcomes.count(k) for k in sorted(set(outcomes), key=str)}
    # Those that stall while others want room are ended; the rest wait or are refused.
    report.row("held / refused with 1009 / ended while stalled", clients,
               ", ".join("%s %d" % (k, v) for k, v in counts.items()),
               counts.get("wrong", 0) == 0, hard=counts.get("wrong", 0) == 0)
    report.row("resident memory start / peak / after", "",
               "%.0f / %.0f / %.0f MiB (goal: peak within %d + 32 MiB, after within 16 MiB)"
               % (start, peak, final, budget_mib), peak - start <= budget_mib + 32 and final - start <= 16)
    report.row("a small message echoed meanwhile", "", "", echoed, hard=echoed)

    # Whole messages whose echoes are never read: the echoes count against the same budget.
    start = server.rss_mib()
    whole = bytes([0x82, 0x80 | 127]) + struct.pack(">Q", 16 * 1024 * 1024) + b"\0\0\0\0"
    whole += b"w" * (16 * 1024 * 1024)
    readers = []
    for _ in range(args.gatherers // 2):
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.settimeout(10)
        try:
            sock.connect((HOST, PORT))
            if handshake(sock):
                send_quietly(sock, whole)
                readers.append(sock)
        except OSError:
            sock.close()
    time.sleep(1)
    peak = server.rss_mib()
    for sock in readers:
        sock.close()
    settle = time.monotonic() + 5
    while time.monotonic() < settle and server.rss_mib() - start > 16:
        time.sleep(0.1)
    report.row("%d clients send a 16 MiB message, never read its echo" % len(readers), "",
               "RSS %.0f -> %.0f MiB (goal: within %d + 32 MiB)" % (start, peak, budget_mib),
               peak - start <= budget_mib + 32)
    report.row("server up", "", "", server.alive(), hard=server.alive())


def fresh_client_waits():
    """What a fresh client waits for: its 64 KiB and 1 MiB messages echoed, and a GET with a 12 KB
    Cookie answered, each on a connection of its own: {name: (seconds, answered as it should)}."""
    waits = {}
    for name, size in (("64 KiB message echoed", 64 * 1024), ("1 MiB message echoed", 1024 * 1024)):
        payload = b"p" * size
        began, ok = time.monotonic(), False
        try:
            with connect(timeout=10) as sock:
                if handshake(sock, 10):
                    sock.settimeout(10)
                    sock.sendall(unmasked_frame(payload))
                    ok = read_exact(sock, len(echo_of(payload)), 10.0) == echo_of(payload)
        except OSError:
            pass
        waits[name] = (time.monotonic() - began, ok)
    began, ok = time.monotonic(), False
    try:
        with connect(timeout=10) as sock:
            sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nCookie: c=" + b"k" * 12000 + b"\r\n\r\n")
            got, _ = read_outcome(sock, 10.0)
            ok = got.startswith(b"HTTP/1.1 200 ")
    except OSError:
        pass
    waits["12 KB head answered 200"] = (time.monotonic() - began, ok)
    return waits


def scenario_holders(server, args, report):
    """Clients that hold memory and go quiet, beside a fresh client that must be served within
    a second: 40 holding half of a 16 MiB frame with 10 holding an unfinished 15 MB fragment, then
    10 that never read the echo of a 16 MB message."""
    report.section("Holders that go quiet, and a fresh client beside them")
    for name, (took, ok) in fresh_client_waits().items():
        report.row("alone: " + name, "", "%.0f ms%s" % (took * 1000, "" if ok else ", NOT answered"),
                   ok and took <= 1.0)
    half = unmasked_frame(b"h" * (8 * 1024 * 1024), declared=16 * 1024 * 1024)
    fragment = bytes([0x01, 0x80 | 127]) + struct.pack(">Q", 15000000) + b"\0\0\0\0" + b"f" * 15000000
    whole = unmasked_frame(b"w" * (16 * 1024 * 1024))
    for title, holders in (("40 hold half of a 16 MiB frame, 10 an unfinished 15 MB fragment",
                            [(half, True)] * 40 + [(fragment, True)] * 10),
                           ("10 never read the echo of their 16 MiB message", [(whole, False)] * 10)):
        socks = []

        def hold(data, reads):
            try:
                sock = socket.socket()
                if not reads:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, NEVER_READ_RCVBUF)
                sock.settimeout(30)
                sock.connect((HOST, PORT))
                if handshake(sock, 10):
                    socks.append(sock)
                    send_quietly(sock, data)
            except OSError:
                pass

        threads = [threading.Thread(target=hold, args=holder, daemon=True) for holder in holders]
        for thread in threads:
            thread.start()
        # While they still arrive and send, then once they have all gone quiet.
        time.sleep(0.3)
        for name, (took, ok) in fresh_client_waits().items():
            report.row("  while they arrive: " + name, "",
                       "%.0f ms%s (goal: 1 s)" % (took * 1000, "" if ok else ", NOT answered"), ok and took <= 1.0)
        settle = time.monotonic() + 3
        while time.monotonic() < settle and any(t.is_alive() for t in threads):
            time.sleep(0.05)
        # The holders have sent all they could; quiet from here on.
        time.sleep(0.5)
        report.row(title + ": server RSS with them", "", "%.0f MiB" % server.rss_mib(), None)
        for name, (took, ok) in fresh_client_waits().items():
            report.row("  once quiet: " + name, "", "%.0f ms%s (goal: 1 s)" % (took * 1000, "" if ok else ", NOT answered"),
                       ok and took <= 1.0)
        ended = 0
        for sock in list(socks):
            try:
                sock.setblocking(False)
                ended += sock.recv(1 << 20, socket.MSG_PEEK) == b""
            except BlockingIOError:
                pass
            except OSError:
                ended += 1
        report.row("  holders ended by the server", len(holders), "%d" % ended, None)
        for sock in socks:
            sock.close()
        for thread in threads:
            thread.join(10)
        time.sleep(1)
    report.row("server up", "", "", server.alive(), hard=server.alive())


def scenario_head_memory(server, args, report):
    report.section("%d keep-alive clients, each after one 78 KB head of 13,000 fields" % args.heads)
    start = server.rss_mib()
    fields = "".join("%s:\r\n" % "".join(chr(97 + (i // 26 ** k) % 26) for k in range(3))
                     for i in range(13000))
    head = ("GET / HTTP/1.1\r\nConnection: Keep-Alive\r\n" + fields + "\r\n").encode()
    socks = []
    answered = 0
    for _ in range(args.heads):
        sock = connect()
        sock.sendall(head)
        answered += read_exact(sock, len(response(SITE_PAGE, True)), 5.0) == response(SITE_PAGE, True)
        socks.append(sock)
    time.sleep(0.5)
    grown = server.rss_mib() - start
    for sock in socks:
        sock.close()
    # The parser gives a large head's storage back once it is answered; idle, they hold little.
    report.row("answered / RSS growth while they idle", args.heads,
               "%d / %.1f MiB (%.0f KiB per client)" % (answered, grown, grown * 1024 / args.heads),
               answered == args.heads and grown <= 16)


def scenario_vanishing(server, args, report):
    report.section("Clients that vanish (%d of each kind)" % args.vanish)
    time.sleep(0.5)
    before = server.open_sockets()
    for _ in range(args.vanish):
        # Reset in the middle of a response.
        sock = connect()
        sock.sendall(b"GET /big.bin HTTP/1.1\r\n\r\n")
        read_exact(sock, 4096, 2.0)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()
        # Close before the response: the request is still being sent.
        sock = connect()
        sock.sendall(b"GET /big.bin HTTP/1.1\r\nX-Half: ")
        sock.close()
        # A whole request, then gone before reading a byte.
        sock = connect()
        sock.sendall(b"GET /big.bin HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n" * 3)
        sock.close()
    # The workers that served big.bin keep its descriptor a while: it counts until given back.
    deadline = time.monotonic() + 5 + KEPT_DESCRIPTOR_IDLE
    after = server.open_sockets()
    while time.monotonic() < deadline and after > before:
        time.sleep(0.1)
        after = server.open_sockets()
    ok = request_latency() is not None
    report.row("server sockets before / after", 3 * args.vanish, "%d / %d" % (before, after),
               after <= before, hard=after <= before + 2)
    report.row("answers afterwards", "", "", ok, hard=ok)


# ---------------------------------------------------------------------------------------------
# Fair turns: probes that time every answer beside one busy client, and bursts of unfinished heads.

PROBE_REQUEST = b"GET /hello.txt HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n"
# How long a probe rests between an answer and its next request: fifty of them stay well within
# what one interpreter can time.
PROBE_PAUSE = 0.002
HUGE_SIZE = 20 * 1024 ** 3


def steal_since(before):
    steal, total = machine.steal_ticks()
    return 100.0 * (steal - before[0]) / max(1, total - before[1])


def probes_main(count):
    """Child process: `count` keep-alive probes ask for the probe file in a loop until standard
    input ends. Prints their ports once connected, then, as JSON, when each request left and how
    long its answer took. A process of its own, so the clients under test share no interpreter
    with it."""
    machine.raise_descriptor_limit(WANTED_DESCRIPTORS)
    want = response(HELLO, keep_alive=True)
    selector = selectors.DefaultSelector()
    socks = [connect(5.0) for _ in range(count)]
    for i, sock in enumerate(socks):
        sock.setblocking(False)
        selector.register(sock, selectors.EVENT_READ, i)
    selector.register(sys.stdin, selectors.EVENT_READ, None)
    print(" ".join(str(sock.getsockname()[1]) for sock in socks), flush=True)
    sent = [None] * count
    got = [b""] * count
    due = [0.0] * count
    alive = set(range(count))
    samples, wrong = [], []
    told = False
    while alive and not told:
        now = time.monotonic()
        for i in list(alive):
            if sent[i] is None and due[i] <= now:
                sent[i] = now
                try:
                    socks[i].send(PROBE_REQUEST)
                except OSError as error:
                    wrong.append(repr(error))
                    selector.unregister(socks[i])
                    alive.discard(i)
        resting = [due[i] for i in alive if sent[i] is None]
        for key, _ in selector.select(max(0.0, min(resting) - now) if resting else None):
            i = key.data
            if i is None:
                told = True
                continue
            try:
                chunk = socks[i].recv(65536)
            except OSError:
                chunk = b""
            at = time.monotonic()
            got[i] += chunk
            if not chunk or not want.startswith(got[i][:len(want)]):
                wrong.append(repr(got[i][:80]))
                selector.unregister(socks[i])
                alive.discard(i)
            elif len(got[i]) == len(want):
                samples.append((sent[i], at - sent[i], i))
                sent[i], got[i], due[i] = None, b"", at + PROBE_PAUSE
    end = time.monotonic()
    # Requests still unanswered count with what they waited so far.
    waiting = [(sent[i], end - sent[i], i) for i in alive if sent[i] is not None]
    print(json.dumps({"samples": samples + waiting, "wrong": wrong}), flush=True)


class Probes:
    """The probe child: started, asked for its ports, and told to end by the end of its input."""

    def __init__(self, count):
        self.child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--probes", str(count)],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.ports = [int(port) for port in self.child.stdout.readline().split()]
        self.started = time.monotonic()

    def finish(self):
        try:
            out = self.child.communicate(timeout=30)[0]
        except subprocess.TimeoutExpired:
            self.child.kill()
            out = self.child.communicate()[0]
        try:
            return json.loads(out)
        except ValueError:
            return {"samples": [], "wrong": ["the probes ended without a result"]}


def waits_between(result, begin, end, probes=None):
    """The waits, in seconds, of the requests sent between `begin` and `end` by `probes` (all)."""
    return [wait for sent, wait, i in result["samples"]
            if begin <= sent < end and (probes is None or i in probes)]


def tail_figure(waits):
    return "%.1f / %.1f / %.1f ms" % (percentile(waits, 0.99), percentile(waits, 0.999),
                                      max(waits, default=float("nan")) * 1000)


def short_figure(waits):
    return "%.1f / %.1f ms" % (percentile(waits, 0.99), max(waits, default=float("nan")) * 1000)


def server_loops(pid, ports):
    """Which of the server's event loops watches the server's end of each client port, numbered
    in the order of the loops' epoll descriptors: /proc/net/tcp names the socket of each end, the
    fdinfo of an epoll descriptor the descriptors it watches."""
    peer_of_inode = {}
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == PORT:
                peer_of_inode[int(fields[9])] = int(fields[2].rsplit(":", 1)[1], 16)
    peer_of_fd, polls = {}, []
    for name in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, name))
        except OSError:
            continue
        if target.startswith("socket:[") and int(target[8:-1]) in peer_of_inode:
            peer_of_fd[int(name)] = peer_of_inode[int(target[8:-1])]
        elif target == "anon_inode:[eventpoll]":
            polls.append(int(name))
    loop_of = {}
    for index, poll in enumerate(sorted(polls)):
        try:
            with open("/proc/%d/fdinfo/%d" % (pid, poll)) as info:
                for line in info:
                    if line.startswith("tfd:") and int(line.split()[1]) in peer_of_fd:
                        loop_of[peer_of_fd[int(line.split()[1])]] = index
        except OSError:
            pass
    return {port: loop_of.get(port) for port in ports}


class FastReader:
    """Downloads the 20 GiB file as fast as loopback allows; the kernel drops the bytes."""

    name = "one fast reader of a 20 GiB file"

    def __init__(self):
        self.sock = connect()
        self.port = self.sock.getsockname()[1]
        self.received = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._read)

    def start(self):
        # Three times on one connection, so the download outlasts the run at any loopback speed.
        self.sock.sendall(b"GET /huge.bin HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n" * 3)
        self.thread.start()

    def _read(self):
        buffer = bytearray(1 << 20)
        self.sock.settimeout(0.2)
        while not self.stopping.is_set():
            try:
                got = self.sock.recv_into(buffer, len(buffer), socket.MSG_TRUNC)
            except socket.timeout:
                continue
            except OSError:
                break
            if not got:
                break
            self.received += got

    def stop(self):
        self.stopping.set()
        self.thread.join()
        self.sock.close()

    def figure(self, seconds):
        return "%.1f GiB read in %.1f s (%.2f GiB/s)" % (self.received / 1024 ** 3, seconds,
                                                       self.received / 1024 ** 3 / seconds)


class Pipeliner:
    """Writes 100,000 pipelined requests at a time and reads the answers as they come."""

    name = "one client pipelining 100,000 requests a write"
    per_write = 100000

    def __init__(self):
        self.sock = connect()
        self.port = self.sock.getsockname()[1]
        self.received = 0
        self.threads = [threading.Thread(target=self._write), threading.Thread(target=self._read)]

    def start(self):
        for thread in self.threads:
            thread.start()

    def _write(self):
        batch = PROBE_REQUEST * self.per_write
        try:
            while True:
                self.sock.sendall(batch)
        except OSError:
            pass

    def _read(self):
        buffer = bytearray(1 << 20)
        while True:
            try:
                got = self.sock.recv_into(buffer, len(buffer), socket.MSG_TRUNC)
            except OSError:
                break
            if not got:
                break
            self.received += got

    def stop(self):
        # Both threads wake on the shut socket.
        self.sock.shutdown(socket.SHUT_RDWR)
        for thread in self.threads:
            thread.join()
        self.sock.close()

    def figure(self, seconds):
        answered = self.received // len(response(HELLO, keep_alive=True))
        return "%d answers in %.1f s (%.0fk a second)" % (answered, seconds, answered / seconds / 1000)


def scenario_busy_client(server, args, report, busy_kind):
    report.section("%d probes beside %s" % (args.probes, busy_kind.name))
    probes = Probes(args.probes)
    # The workers take new connections as they come, whichever waits: of a few
    # candidates, the busy client is the one on the worker that the most probes share.
    candidates = [busy_kind() for _ in range(6)]
    time.sleep(0.2)
    loops = server_loops(server.proc.pid, probes.ports + [c.port for c in candidates])
    sharing_of = {c: {i for i, port in enumerate(probes.ports)
                      if loops[port] is not None and loops[port] == loops[c.port]} for c in candidates}
    busy = max(candidates, key=lambda c: len(sharing_of[c]))
    for candidate in candidates:
        if candidate is not busy:
            candidate.sock.close()
    time.sleep(max(0.0, 1.0 - (time.monotonic() - probes.started)))
    began, ticks = time.monotonic(), machine.steal_ticks()
    busy.start()
    time.sleep(args.busy_seconds)
    ended = time.monotonic()
    steal = steal_since(ticks)
    busy.stop()
    result = probes.finish()
    quiet = waits_between(result, probes.started, began)
    beside = waits_between(result, began, ended)
    longest = max(beside, default=float("inf")) * 1000
    report.row("probes alone: p99 / p999 / longest", len(quiet), tail_figure(quiet), None)
    report.row("beside it: p99 / p999 / longest", len(beside),
               "%s (goal: longest under 50 ms); steal %.1f %%" % (tail_figure(beside), steal),
               longest < 50, hard=not result["wrong"] and len(beside) > 0)
    sharing = sharing_of[busy]
    others = set(range(len(probes.ports))) - sharing
    spread = ["%d%s" % (sum(1 for port in probes.ports if loops[port] == loop),
                        "*" if loop == loops[busy.port] else "")
              for loop in sorted({loops[port] for port in probes.ports}, key=str)]
    report.row("  on its worker / the others: p99 / longest", "%d/%d" % (len(sharing), len(others)),
               "%s; %s (probes per worker, * its own: %s)" % (
                   short_figure(waits_between(result, began, ended, sharing)),
                   short_figure(waits_between(result, began, ended, others)), " ".join(spread)), None)
    report.row("  the busy client", "", busy.figure(ended - began), None, hard=busy.received > 0)
    if result["wrong"]:
        report.row("  probes answered wrongly", len(result["wrong"]), result["wrong"][0], False, hard=False)
    report.row("server up", "", "", server.alive(), hard=server.alive())


def scenario_fast_reader(server, args, report):
    scenario_busy_client(server, args, report, FastReader)


def scenario_pipeliner(server, args, report):
    scenario_busy_client(server, args, report, Pipeliner)


def unread_by_server():
    """Bytes waiting in the receive queues of the server's ends of connections."""
    total = 0
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == PORT:
                total += int(fields[4].split(":")[1], 16)
    return total


def scenario_unfinished_heads(server, args, report):
    count = args.unfinished
    report.section("%d connections each with 70 KB of an unfinished head, then all closed" % count)
    # Half of them in the fields, half in the request target: both are kept while the head lasts.
    fields = b"GET / HTTP/1.1\r\n" + b"".join(b"X-Field-%05d: %s\r\n" % (i, b"v" * 48) for i in range(1100))
    heads = [fields[:70000], b"GET /" + b"t" * 69995]
    probes = Probes(args.probes)
    time.sleep(0.5)
    start = server.rss_mib()
    began, ticks = time.monotonic(), machine.steal_ticks()
    socks = []
    for i in range(count):
        sock = connect(5.0)
        sock.sendall(heads[i % 2])
        socks.append(sock)
    deadline = time.monotonic() + 20
    while unread_by_server() and time.monotonic() < deadline:
        time.sleep(0.05)
    peak = server.rss_mib()
    # Held, or ended unanswered once room was short: stalled holders give way to others.
    held = ended_short = 0
    for sock in socks:
        sock.setblocking(False)
        try:
            ended_short += sock.recv(1) == b""
        except BlockingIOError:
            held += 1
        except OSError:
            ended_short += 1
    closing = time.monotonic()
    for sock in socks:
        sock.close()
    back, rss = None, peak
    while time.monotonic() - closing < 2.0:
        rss = server.rss_mib()
        if back is None and rss - start <= 32:
            back = time.monotonic() - closing
        time.sleep(0.02)
    ended = time.monotonic()
    steal = steal_since(ticks)
    result = probes.finish()
    arriving = waits_between(result, began, closing)
    after = waits_between(result, closing, ended)
    report.row("heads held / ended unanswered while room was short", count, "%d / %d" % (held, ended_short),
               held + ended_short == count)
    report.row("RSS start / peak / 2 s after the close", "",
               "%.0f / %.0f / %.0f MiB; within 32 MiB of the start %s" % (
                   start, peak, rss, "after %d ms" % (back * 1000) if back is not None else "never"),
               rss - start <= 32)
    report.row("probes while the heads arrive: p99 / p999 / longest", len(arriving),
               "%s; steal %.1f %%" % (tail_figure(arriving), steal), None)
    report.row("probes for 2 s after the close: p99 / p999 / longest", len(after),
               "%s (goal: longest 20 ms at most)" % tail_figure(after),
               max(after, default=float("inf")) <= 0.020, hard=not result["wrong"] and len(after) > 0)
    if result["wrong"]:
        report.row("  probes answered wrongly", len(result["wrong"]), result["wrong"][0], False, hard=False)
    report.row("server up", "", "", server.alive(), hard=server.alive())


# ---------------------------------------------------------------------------------------------
# Memory held for many clients at once: thousands of connections that each make the server hold
# something (unfinished heads, gathered frames, echoes and responses nobody reads), beside probes
# and well-behaved clients that must be served as if they were alone.

# The scenario stops once the server passes this: some mixes would take it to many gigabytes.
RSS_LIMIT_MIB = 4096
# A server still growing this far past the limit while its clients close is killed.
RSS_KILL_MIB = RSS_LIMIT_MIB + 1024
# The goals: growth over the idle server while all of them are held, what is left 2 s after
# they closed, and the probes' tail.
GROWTH_GOAL_MIB = 320
RELEASE_GOAL_MIB = 16
PROBE_P99_GOAL_MS = 20
PROBE_LONGEST_GOAL_MS = 50
# When RSS is read after the last client closed.
RELEASE_AT = (0.5, 1.0, 2.0, 5.0)
# The probe asks for the page this often, on a fresh connection and on a kept one.
PROBE_INTERVAL = 0.010
# A probe with no answer this long has none, a well-behaved client not connected this long was
# refused, and a loaded connection that has not connected or upgraded this long has failed.
ANSWER_WAIT = 5.0
# A well-behaved client's answer must be whole this long after it asked: a slower one shows in its
# longest wait, and is never taken for a wrong answer before then.
GOOD_CLIENT_WAIT = 30.0
# A loaded connection whose sends made no progress this long is held back by the server: it has
# arrived as far as it will.
HELD_BACK = 1.0
# Load processes, each from a source address of its own (127.0.0.2 on), so that the ports of one
# address never run out.
LOAD_PROCESSES = 8
# Connects a load process has in progress at once: together within the server's listen backlog
# (512), arrivals as fast as the server takes them rather than a SYN flood. A server that does not
# accept them in time still drops connects, the probes' among them (ListenDrops counts them).
CONNECTING_AT_ONCE = 32
# Send buffer of a loaded connection: the kernel's socket memory is the whole machine's, and what
# waits in the server is what is measured.
LOAD_SNDBUF = 4096
# The namespace's TCP buffers (least, first, most) while the mixes run: the kernel's socket memory
# is the machine's (tcp_mem counts every namespace), and 10,000 connections whose buffers grow as
# usual (to 4 and 32 MiB) would take it into pressure for everyone. What the kernel does not hold
# of a client that never reads waits in the server, which is what is measured.
LOAD_SOCKET_BUFFERS = (("net.ipv4.tcp_rmem", "4096 16384 32768"), ("net.ipv4.tcp_wmem", "4096 16384 32768"))
# The mix stops once the machine's TCP sockets hold this much more than when it started, whatever
# the server's RSS.
SOCKETS_LIMIT_MIB = 1024
# The receive window of the clients that never read.
NEVER_READ_RCVBUF = 4096
# What one send of a loaded connection offers at most.
LOAD_SEND = 256 * 1024
WS_KEY = b"dGhlIHNhbXBsZSBub25jZQ=="
WS_UPGRADE = (b"GET /chat HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: " + WS_KEY + b"\r\nSec-WebSocket-Version: 13\r\n\r\n")
WS_ACCEPTED = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               b"Sec-WebSocket-Accept: " + base64.b64encode(hashlib.sha1(WS_KEY + WS_GUID).digest()) +
               b"\r\n\r\n")
TCP_ESTABLISHED = 1


def unmasked_frame(payload, declared=None):
    """A client text frame with a zero masking key, so its payload goes as it is."""
    n = len(payload) if declared is None else declared
    if n <= 125:
        head = bytes([0x81, 0x80 | n])
    elif n <= 0xFFFF:
        head = bytes([0x81, 0x80 | 126]) + struct.pack(">H", n)
    else:
        head = bytes([0x81, 0x80 | 127]) + struct.pack(">Q", n)
    return head + b"\0\0\0\0" + payload


# Each kind of loaded client: what it sends once connected (and upgraded, with `upgrade`), one of
# `sends` in turn, shared by all its connections; its receive buffer, set before connect; whether
# it reads what the server sends (a close frame, the end), never does, or does "slowly" (SLOW_READ
# every half second).
def load_kinds():
    fields = b"GET / HTTP/1.1\r\n" + b"".join(b"X-Field-%05d: %s\r\n" % (i, b"v" * 48) for i in range(1100))
    return {
        # Half in the fields, half in the request target, then silence.
        "heads": dict(title="stalled 70 KB heads", upgrade=False, rcvbuf=None, reads=True,
                      sends=[fields[:70000], b"GET /" + b"t" * 69995]),
        # The header and 64 KiB of the payload, then silence.
        "frames": dict(title="stalled 16 MiB frames, 64 KiB of each sent", upgrade=True, rcvbuf=None,
                       reads=True, sends=[unmasked_frame(b"f" * (64 * 1024), declared=16 * 1024 * 1024)]),
        # 90 messages: far more than a connection that is never read can pass on.
        "ws": dict(title="60 KB WebSocket messages, never read", upgrade=True, rcvbuf=NEVER_READ_RCVBUF,
                   reads=False, sends=[unmasked_frame(b"m" * 60000) * 90]),
        # 30,000 requests, 1.3 MB: more than a client sends before its window stops the answers.
        "pipe": dict(title="pipelined keep-alive GET /, 4 KiB window, never read", upgrade=False,
                     rcvbuf=NEVER_READ_RCVBUF, reads=False,
                     sends=[b"GET / HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n" * 30000]),
    }


LOAD_KINDS = load_kinds()
# Where a loaded connection ends: refused with a close frame, closed or reset by the server, or
# never connected or upgraded.
ENDS = ("refused", "closed", "reset", "failed")


class LoadConnection:
    """One loaded connection. Phases: connecting, upgrading, sending, sent, then one of ENDS."""

    __slots__ = ("sock", "kind", "data", "offset", "phase", "since", "settled")

    def __init__(self, kind, data, source):
        self.kind, self.data, self.offset = kind, data, 0
        self.sock = socket.socket()
        self.sock.setblocking(False)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, LOAD_SNDBUF)
        if LOAD_KINDS[kind]["rcvbuf"]:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, LOAD_KINDS[kind]["rcvbuf"])
        self.sock.bind((source, 0))
        self.sock.connect_ex((HOST, PORT))
        # Since when it connects, upgrades, or last sent a byte.
        self.phase, self.since = "connecting", time.monotonic()
        # Has sent all it had, is held back by the server, or has ended.
        self.settled = False

    def outcome(self):
        """What it came to, looked at once more for the kinds that never read: a peer that ended
        shows only in the socket's state."""
        if self.phase in ("sending", "sent") and LOAD_KINDS[self.kind]["reads"] is not True:
            if self.sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0] != TCP_ESTABLISHED:
                return "closed"
        return self.phase


def load_main(pipe, source, kinds):
    """Load process: one connection for each entry of `kinds`, from `source`. Connects and sends
    on "go"; says ("ready", phases) once every connection has sent all it had, is held back by
    the server or has ended; on "close" closes them all and answers ("closed", outcomes, the CPU
    seconds it used since "go")."""
    machine.raise_descriptor_limit(WANTED_DESCRIPTORS)
    selector = selectors.DefaultSelector()
    selector.register(pipe.fileno(), selectors.EVENT_READ, None)
    conns, todo = [], list(enumerate(kinds))
    connecting = unsettled = 0
    going = told_ready = False
    checked = time.monotonic()

    def watch(conn, events):
        if events:
            try:
                selector.modify(conn.sock, events, conn)
            except KeyError:
                selector.register(conn.sock, events, conn)
        else:
            try:
                selector.unregister(conn.sock)
            except KeyError:
                pass

    def settle(conn):
        nonlocal unsettled
        unsettled -= not conn.settled
        conn.settled = True

    def move(conn, phase):
        nonlocal connecting
        connecting -= conn.phase == "connecting"
        conn.phase = phase
        if phase in ENDS:
            settle(conn)
            watch(conn, 0)
            conn.sock.close()

    def send(conn):
        try:
            while conn.offset < len(conn.data):
                conn.offset += conn.sock.send(memoryview(conn.data)[conn.offset:conn.offset + LOAD_SEND])
                conn.since = time.monotonic()
        except BlockingIOError:
            watch(conn, selectors.EVENT_WRITE)
            return
        except OSError:
            move(conn, "reset")
            return
        conn.phase = "sent"
        settle(conn)
        watch(conn, selectors.EVENT_READ if LOAD_KINDS[conn.kind]["reads"] is True else 0)

    def read_slowly(conn):
        try:
            if not conn.sock.recv(SLOW_READ):
                move(conn, "closed")
        except BlockingIOError:
            pass
        except OSError:
            move(conn, "reset")

    while True:
        while going and todo and connecting < CONNECTING_AT_ONCE:
            index, kind = todo.pop()
            sends = LOAD_KINDS[kind]["sends"]
            conn = LoadConnection(kind, sends[index % len(sends)], source)
            conns.append(conn)
            connecting += 1
            unsettled += 1
            watch(conn, selectors.EVENT_WRITE)
        for key, events in selector.select(0.05):
            conn = key.data
            if conn is None:
                if pipe.recv() == "go":
                    going, cpu = True, sum(os.times()[:2])
                    continue
                outcomes = {"not started": len(todo)} if todo else {}
                for conn in conns:
                    outcome = conn.outcome()
                    outcomes[outcome] = outcomes.get(outcome, 0) + 1
                    conn.sock.close()
                pipe.send(("closed", outcomes, sum(os.times()[:2]) - cpu))
                return
            if conn.phase == "connecting":
                if conn.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                    move(conn, "failed")
                    continue
                conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                conn.since = time.monotonic()
                if not LOAD_KINDS[conn.kind]["upgrade"]:
                    move(conn, "sending")
                    send(conn)
                    continue
                move(conn, "upgrading")
                try:
                    conn.sock.send(WS_UPGRADE)
                except OSError:
                    move(conn, "reset")
                    continue
                watch(conn, selectors.EVENT_READ)
            elif conn.phase == "upgrading":
                # Nothing follows the handshake's answer before the client's first frame: read
                # no more than it.
                done = conn.offset
                try:
                    got = conn.sock.recv(len(WS_ACCEPTED) - done)
                except OSError:
                    move(conn, "reset")
                    continue
                if not got or got != WS_ACCEPTED[done:done + len(got)]:
                    move(conn, "failed")
                elif done + len(got) < len(WS_ACCEPTED):
                    conn.offset += len(got)
                else:
                    conn.phase, conn.offset, conn.since = "sending", 0, time.monotonic()
                    send(conn)
            elif conn.phase == "sending" and events & selectors.EVENT_WRITE:
                send(conn)
            else:
                # Only the kinds that read are watched once they have sent: a close frame, or
                # the end.
                try:
                    got = conn.sock.recv(4096)
                except OSError:
                    move(conn, "reset")
                    continue
                move(conn, "refused" if got.startswith(CLOSE_TOO_BIG[:2]) else "closed")
        now = time.monotonic()
        if now - checked > 0.5:
            checked = now
            for conn in conns:
                if conn.phase in ("connecting", "upgrading") and now - conn.since > ANSWER_WAIT:
                    move(conn, "failed")
                elif conn.phase == "sending" and not conn.settled and now - conn.since > HELD_BACK:
                    settle(conn)
                elif conn.phase == "sent" and LOAD_KINDS[conn.kind]["reads"] == "slowly":
                    read_slowly(conn)
        if going and not told_ready and not todo and not unsettled:
            told_ready = True
            phases = {}
            for conn in conns:
                phases[conn.phase] = phases.get(conn.phase, 0) + 1
            pipe.send(("ready", phases))


class ProbeRequest:
    """One probe's `GET /`: on a fresh connection, or on the kept one."""

    __slots__ = ("sock", "kept", "sent", "got", "connected")

    def __init__(self, sock, kept, connected):
        self.sock, self.kept, self.sent, self.got, self.connected = sock, kept, time.monotonic(), b"", connected

    def request(self):
        return (b"GET / HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n" if self.kept else
                b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")


def budget_probe_main(pipe):
    """Probe process: every PROBE_INTERVAL a `GET /` on a fresh connection, and one on the kept
    connection once its last is answered; each timed from its connect (or its send) to the whole
    answer. On any message from the pipe, answers with every sample (when it left, how long it
    waited, "fresh" or "kept") and every failure (when, which, "refused", "unanswered" or "wrong",
    what came)."""
    machine.raise_descriptor_limit(WANTED_DESCRIPTORS)
    wants = {False: response(SITE_PAGE), True: response(SITE_PAGE, keep_alive=True)}
    selector = selectors.DefaultSelector()
    selector.register(pipe.fileno(), selectors.EVENT_READ, None)
    samples, failures, open_requests = [], [], set()
    kept_sock, kept_busy = None, False
    next_tick = time.monotonic()

    def new_socket():
        sock = socket.socket()
        sock.setblocking(False)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.connect_ex((HOST, PORT))
        return sock

    def finish(request, failure=None, detail=""):
        nonlocal kept_sock, kept_busy
        open_requests.discard(request)
        try:
            selector.unregister(request.sock)
        except (KeyError, ValueError):
            pass
        which = "kept" if request.kept else "fresh"
        if failure is None:
            samples.append((request.sent, time.monotonic() - request.sent, which))
        else:
            failures.append((request.sent, which, failure, detail))
        if request.kept:
            kept_busy = False
            if failure is not None:
                request.sock.close()
                kept_sock = None
        else:
            request.sock.close()

    def start(request):
        open_requests.add(request)
        if not request.connected:
            selector.register(request.sock, selectors.EVENT_WRITE, request)
            return
        selector.register(request.sock, selectors.EVENT_READ, request)
        send(request)

    def send(request):
        try:
            request.sock.send(request.request())
        except OSError as error:
            finish(request, "wrong", repr(error))

    while True:
        now = time.monotonic()
        if now >= next_tick:
            # Behind by more than a tick (the probe itself was not run): on from now.
            next_tick = max(next_tick + PROBE_INTERVAL, now)
            start(ProbeRequest(new_socket(), False, False))
            if not kept_busy:
                kept_busy = True
                fresh = kept_sock is None
                kept_sock = kept_sock or new_socket()
                start(ProbeRequest(kept_sock, True, not fresh))
        for request in [r for r in open_requests if now - r.sent > ANSWER_WAIT]:
            finish(request, "unanswered", "no answer within %.0f s" % ANSWER_WAIT)
        for key, _ in selector.select(max(0.0, next_tick - time.monotonic())):
            request = key.data
            if request is None:
                pipe.recv()
                for request in list(open_requests):
                    # Still waiting: counted with what it waited so far.
                    finish(request)
                pipe.send({"samples": samples, "failures": failures})
                return
            if not request.connected:
                error = request.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if error:
                    finish(request, "refused", os.strerror(error))
                    continue
                request.connected = True
                selector.modify(request.sock, selectors.EVENT_READ, request)
                send(request)
                continue
            try:
                chunk = request.sock.recv(65536)
            except OSError as error:
                finish(request, "wrong", repr(error))
                continue
            request.got += chunk
            want = wants[request.kept]
            if not want.startswith(request.got) or (not chunk and request.got != want):
                finish(request, "wrong", repr(request.got[:80]))
            elif (request.kept and request.got == want) or not chunk:
                finish(request)


def good_clients_main(pipe, big_path):
    """Process of the well-behaved clients, a thread each, resting PROBE_INTERVAL between their
    exchanges: downloads of the 1 MiB file on fresh connections, a keep-alive `GET /` loop, and a
    WebSocket client that reads every echo (32 B, 1000 B and 60 KB messages in turn). Each wants
    exact answers within GOOD_CLIENT_WAIT. On any message from the pipe they stop, and answer per
    client: exact answers, connects refused (or not taken within ANSWER_WAIT), the longest wait,
    the wrong answers."""
    with open(big_path, "rb") as f:
        big = response(f.read())
    stop = threading.Event()
    results = {}

    class Refused(Exception):
        pass

    def fresh_connection():
        try:
            return connect(ANSWER_WAIT)
        except OSError as error:
            raise Refused() from error

    def run(name, exchange):
        result = results[name] = {"exact": 0, "refused": 0, "wrong": [], "longest": 0.0}
        sock = None
        while not stop.is_set():
            started = time.monotonic()
            try:
                sock, got, want = exchange(sock)
            except Refused:
                result["refused"] += 1
                time.sleep(PROBE_INTERVAL)
                continue
            except OSError as error:
                got, want = repr(error).encode(), None
            result["longest"] = max(result["longest"], time.monotonic() - started)
            if got == want:
                result["exact"] += 1
            else:
                result["wrong"].append(repr(got[:80]))
                if sock is not None:
                    sock.close()
                sock = None
            time.sleep(PROBE_INTERVAL)
        if sock is not None:
            sock.close()

    def download(_):
        with fresh_connection() as sock:
            sock.sendall(b"GET /big.bin HTTP/1.1\r\n\r\n")
            got, _ = read_outcome(sock, GOOD_CLIENT_WAIT)
        return None, got, big

    kept_want = response(SITE_PAGE, keep_alive=True)

    def keep_alive(sock):
        sock = sock or fresh_connection()
        sock.sendall(b"GET / HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n")
        return sock, read_exact(sock, len(kept_want), GOOD_CLIENT_WAIT), kept_want

    messages = [os.urandom(size // 2).hex().encode() for size in (32, 1000, 60000)]
    frames = [client_frame(0x1, message) for message in messages]
    echoes = [echo_of(message) for message in messages]
    turn = [0]

    def echo(sock):
        if sock is None:
            sock = fresh_connection()
            if not handshake(sock, GOOD_CLIENT_WAIT):
                return sock, b"no handshake", None
        i = turn[0] = (turn[0] + 1) % len(frames)
        sock.sendall(frames[i])
        return sock, read_exact(sock, len(echoes[i]), GOOD_CLIENT_WAIT), echoes[i]

    threads = [threading.Thread(target=run, args=(name, exchange)) for name, exchange in
               (("downloads", download), ("keep-alive", keep_alive), ("echoes", echo))]
    for thread in threads:
        thread.start()
    pipe.recv()
    stop.set()
    for thread in threads:
        thread.join()
    pipe.send(results)


def tcp_memory_mib():
    """What the machine's TCP sockets hold, all network namespaces together (/proc/net/sockstat)."""
    with open("/proc/net/sockstat") as stat:
        for line in stat:
            if line.startswith("TCP:"):
                fields = line.split()
                return int(fields[fields.index("mem") + 1]) * os.sysconf("SC_PAGE_SIZE") / 1024 ** 2
    return 0.0


def tcp_pressure_mib():
    """Where the machine's TCP enters memory pressure (tcp_mem's middle value), or nan where it is
    unknown: only the machine's first namespace has tcp_mem, so run.sh passes it on."""
    try:
        pages = os.environ.get("ORVANE_TCP_MEM") or open("/proc/sys/net/ipv4/tcp_mem").read()
        return int(pages.split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1024 ** 2
    except (OSError, IndexError, ValueError):
        return float("nan")


def netstat_counter(name):
    """A TcpExt counter of the namespace so far (/proc/net/netstat)."""
    with open("/proc/net/netstat") as stat:
        lines = [line.split() for line in stat if line.startswith("TcpExt:")]
    return int(lines[1][lines[0].index(name)])


def listen_drops():
    """Connections the namespace's listening sockets dropped so far, a full accept queue's among
    them: a dropped connect is tried again a second later."""
    return netstat_counter("ListenDrops")


def kernel_counters():
    """The namespace's entries into TCP memory pressure and its retransmitted segments so far. The
    pressure itself is the machine's (tcp_mem has no namespace of its own): it is counted where
    the socket that met it lives."""
    with open("/proc/net/snmp") as stat:
        lines = [line.split() for line in stat if line.startswith("Tcp:")]
    return netstat_counter("TCPMemoryPressures"), int(lines[1][lines[0].index("RetransSegs")])


def tcp_under_pressure():
    """Whether the machine's TCP is in memory pressure now (/proc/net/protocols)."""
    with open("/proc/net/protocols") as protocols:
        for line in protocols:
            fields = line.split()
            if fields[:1] == ["TCP"]:
                return fields[4] == "yes"
    return False


class RssWatch(threading.Thread):
    """Reads the server's RSS every 10 ms: its peak, what it was when it passed RSS_LIMIT_MIB, and
    a kill once it passes RSS_KILL_MIB, so that no mix takes the machine's memory. Also the
    machine's TCP socket memory every 50 ms: its peak, and when it passed SOCKETS_LIMIT_MIB."""

    def __init__(self, server):
        super().__init__(daemon=True)
        self.server = server
        self.peak = self.over = self.sockets_over = None
        self.killed = False
        self.tcp_start = self.tcp_peak = tcp_memory_mib()
        # Samples of the machine's TCP found in memory pressure.
        self.pressed = 0
        self.stopping = threading.Event()

    def run(self):
        reads = 0
        while not self.stopping.is_set() and self.server.alive():
            try:
                rss = self.server.rss_mib()
            except OSError:
                break
            self.peak = max(self.peak or rss, rss)
            if rss > RSS_LIMIT_MIB and self.over is None:
                self.over = rss
            if rss > RSS_KILL_MIB:
                self.killed = True
                self.server.kill()
                break
            reads += 1
            if reads % 5 == 0:
                self.tcp_peak = max(self.tcp_peak, tcp_memory_mib())
                self.pressed += tcp_under_pressure()
                if self.tcp_peak - self.tcp_start > SOCKETS_LIMIT_MIB and self.sockets_over is None:
                    self.sockets_over = self.tcp_peak - self.tcp_start
            time.sleep(0.01)

    def stop(self):
        self.stopping.set()
        self.join()

    def stopped_early(self):
        return self.over is not None or self.sockets_over is not None


def spawn(target, *args):
    """A forked child on a pipe of its own: (process, our end of the pipe)."""
    ours, theirs = multiprocessing.Pipe()
    process = multiprocessing.get_context("fork").Process(target=target, args=(theirs,) + args, daemon=True)
    process.start()
    theirs.close()
    return process, ours


def ask(child, message, wait=GOOD_CLIENT_WAIT + 30):
    """Sends `message` and waits for the child's answer, then for its end; None when none came. A
    load process that got ready after the mix stopped waiting for it says so first: passed over."""
    process, pipe = child
    answer = None
    try:
        pipe.send(message)
        while pipe.poll(wait):
            answer = pipe.recv()
            if not (isinstance(answer, tuple) and answer[0] == "ready"):
                break
            answer = None
    except (OSError, EOFError):
        pass
    process.join(5)
    if process.is_alive():
        process.kill()
        process.join()
    return answer


def rss_or_nan(server):
    try:
        return server.rss_mib()
    except (OSError, TypeError, AttributeError):
        return float("nan")


def probe_figure(result, begin, end):
    """p99 / longest, in ms, of the fresh and of the kept probes that left between `begin` and
    `end`, and whether both meet the goals."""
    parts, met = [], True
    for which in ("fresh", "kept"):
        waits = [wait for sent, wait, kind in result["samples"] if kind == which and begin <= sent < end]
        p99, longest = percentile(waits, 0.99), max(waits, default=float("nan")) * 1000
        met = met and p99 <= PROBE_P99_GOAL_MS and longest <= PROBE_LONGEST_GOAL_MS
        parts.append("%s %.1f / %.1f" % (which, p99, longest))
    return "; ".join(parts) + " ms", met


def counted(counts):
    return ", ".join("%s %d" % (k, v) for k, v in sorted(counts.items())) or "-"


def add_counts(into, counts):
    for k, v in counts.items():
        into[k] = into.get(k, 0) + v


def run_load(binary, workdir, args, report, title, kinds, arrival_only=False):
    """One mix on a server of its own: a connection for each entry of `kinds`, spread over the
    load processes, held args.budget_hold seconds once all have sent what they could (none with
    `arrival_only`), then closed, with the probes and the well-behaved clients throughout."""
    report.section(title)
    server = Server(binary, workdir).start()
    loads = [spawn(load_main, "127.0.0.%d" % (2 + i), kinds[i::LOAD_PROCESSES])
             for i in range(LOAD_PROCESSES)]
    probe = spawn(budget_probe_main)
    good = spawn(good_clients_main, os.path.join(workdir, "www", "big.bin"))
    # Forked before the watch starts: the children take no thread with them.
    watch = RssWatch(server)
    watch.start()
    time.sleep(1.0)
    baseline = server.rss_mib()
    began, ticks, drops = time.monotonic(), machine.steal_ticks(), listen_drops()
    kernel = kernel_counters()
    for _, pipe in loads:
        pipe.send("go")
    phases, waiting = {}, list(loads)
    deadline = began + 60
    while waiting and not watch.stopped_early() and server.alive() and time.monotonic() < deadline:
        for load in list(waiting):
            if load[1].poll(0.01):
                add_counts(phases, load[1].recv()[1])
                waiting.remove(load)
    arrived = time.monotonic()
    if waiting:
        phases["load processes not ready"] = len(waiting)
    hold_end = arrived + (0 if arrival_only else args.budget_hold)
    while not watch.stopped_early() and server.alive() and time.monotonic() < hold_end:
        time.sleep(0.05)
    closing = time.monotonic()
    outcomes, busiest = {}, 0.0
    for load in loads:
        answer = ask(load, "close")
        add_counts(outcomes, answer[1] if answer else {"load process lost": 1})
        busiest = max(busiest, answer[2] if answer else 0.0)
    closed = time.monotonic()
    after = []
    for at in RELEASE_AT:
        time.sleep(max(0.0, closed + at - time.monotonic()))
        after.append(rss_or_nan(server) - baseline)
    ended = time.monotonic()
    steal = steal_since(ticks)
    drops = listen_drops() - drops
    pressures, retransmitted = (now - then for now, then in zip(kernel_counters(), kernel))
    watch.stop()
    probes = ask(probe, "stop") or {"samples": [], "failures": [(0, "all", "wrong", "the probe gave no result")]}
    goods = ask(good, "stop") or {}
    alive = server.alive()
    stopped = server.stop() if alive else False

    peak = watch.peak or baseline
    if watch.killed:
        growth = "killed at %.0f MiB" % peak
    elif watch.over is not None:
        growth = "over limit at %.0f MiB, %.1f s in" % (watch.over, closing - began)
    elif watch.sockets_over is not None:
        growth = "stopped %.1f s in, sockets over limit: +%.0f MiB (%.0f -> %.0f)" % (
            closing - began, peak - baseline, baseline, peak)
    else:
        growth = "+%.0f MiB (%.0f -> %.0f; %.0f KiB a connection)" % (
            peak - baseline, baseline, peak, (peak - baseline) * 1024 / len(kinds))
    growth += "; sockets +%.0f MiB" % (watch.tcp_peak - watch.tcp_start)
    met = not watch.stopped_early() and peak - baseline <= GROWTH_GOAL_MIB
    if arrival_only:
        report.row("RSS growth", "", growth, None)
    else:
        report.row("connections once all had sent", len(kinds),
                   counted(phases) if not waiting else "stopped before", None)
        report.row("  and when closed", "", counted(outcomes), None)
        # A load process near a whole core would be what holds the clients back, not the server.
        report.row("  busiest load process", "", "%.0f %% of a core" % (100 * busiest / (closing - began)),
                   None)
        report.row("RSS growth while held (goal +%d MiB)" % GROWTH_GOAL_MIB, "", growth, met)
        report.row("RSS 0.5 / 1 / 2 / 5 s after the close", "",
                   "the server was killed" if watch.killed else
                   " / ".join("%+.0f" % rss for rss in after) + " MiB (goal: within %d at 2 s)" % RELEASE_GOAL_MIB,
                   abs(after[2]) <= RELEASE_GOAL_MIB)
        figure, met = probe_figure(probes, began, ended)
        report.row("probes throughout: p99 / longest", "", figure, met)
    figure, met = probe_figure(probes, began, arrived)
    report.row("probes while they arrive: p99 / longest", "%.1f s" % (arrived - began),
               figure, met)
    failures = probes["failures"]
    failed = [f[2] for f in failures]
    report.row("probes refused / unanswered / wrong", len(probes["samples"]) + len(failures),
               "%d / %d / %d%s" % (failed.count("refused"), failed.count("unanswered"), failed.count("wrong"),
                                   "; first: %s %s" % (failures[0][1], failures[0][3][:40]) if failures else ""),
               not failures, hard=watch.killed or "wrong" not in failed)
    # A refused connect is reported against the goal; any answer but the exact one fails the run,
    # unless the watch killed the server.
    exact = len(goods) == 3 and all(g["exact"] > 0 and not g["wrong"] for g in goods.values())
    report.row("well-behaved clients answered exactly", "",
               "; ".join("%s %d%s%s (longest %.0f ms)" % (
                   name, g["exact"], ", %d wrong" % len(g["wrong"]) if g["wrong"] else "",
                   ", %d refused" % g["refused"] if g["refused"] else "", g["longest"] * 1000)
                         for name, g in goods.items()) or "no result",
               exact and not any(g["refused"] for g in goods.values()), hard=watch.killed or exact)
    for name, g in goods.items():
        if g["wrong"]:
            report.row("  first wrong answer to the %s" % name, "", g["wrong"][0][:66], False)
    report.row("kernel: TCP memory peak; pressures / retransmits", "",
               "%.0f MiB (+%.0f; pressure at %.0f); %d / %d, pressed in %d samples" % (
                   watch.tcp_peak, watch.tcp_peak - watch.tcp_start, tcp_pressure_mib(), pressures,
                   retransmitted, watch.pressed), pressures == 0)
    report.row("server up, stopped by its key", "",
               "over the mix: steal %.1f %%, %d connects dropped by the listener" % (steal, drops),
               alive and stopped, hard=watch.killed or (alive and stopped))


def set_sysctls(values):
    """Sets the namespace's `values` ((key, value) pairs); returns the ones they replaced."""
    before = []
    for key, value in values:
        with open("/proc/sys/" + key.replace(".", "/")) as f:
            before.append((key, " ".join(f.read().split())))
        subprocess.run(["sysctl", "-q", "-w", "%s=%s" % (key, value)], check=True)
    return before


def scenario_budget(binary, workdir, args, report):
    if os.environ.get("ORVANE_ROBUST_NETNS") != "1":
        report.section("Memory held for many clients: skipped, it needs a network namespace of its own "
                       "(run.sh as root)")
        return
    before = set_sysctls(LOAD_SOCKET_BUFFERS)
    try:
        budget_mixes(binary, workdir, args, report)
    finally:
        set_sysctls(before)


def budget_mixes(binary, workdir, args, report):
    count = args.budget_connections
    kinds = list(load_kinds())
    for kind in kinds:
        run_load(binary, workdir, args, report, "%d connections: %s" % (count, LOAD_KINDS[kind]["title"]),
                 [kind] * count)
    run_load(binary, workdir, args, report, "%d connections: an even mix of the four kinds" % count,
             [kinds[i % len(kinds)] for i in range(count)])
    run_load(binary, workdir, args, report, "%d 70 KB heads arriving, each on its own connection"
             % args.budget_arrivals, ["heads"] * args.budget_arrivals, arrival_only=True)


# ---------------------------------------------------------------------------------------------
# The kernel's socket memory: thousands of clients that ask for far more than they read arrive
# beside the probes, with the kernel's usual socket buffers (send buffers autotuned up to 4 MiB),
# so that what the server pushes into sockets that do not drain is what is measured. The kernel's
# TCP memory is the machine's (tcp_mem has no namespace of its own): past tcp_mem's middle value
# every TCP socket of the machine is in memory pressure, segments are dropped, and a fresh client
# waits out a retransmission.

ARRIVAL_FILE = "arrival.bin"
ARRIVAL_FILE_SIZE = 50 * 1000 * 1000
# What a slow reader takes every half second.
SLOW_READ = 4096
ARRIVAL_GETS = b"GET /%s HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n" % ARRIVAL_FILE.encode() * 4
LOAD_KINDS.update({
    "files": dict(title="four pipelined GETs of a 50 MB file, 4 KiB window, never read", upgrade=False,
                  rcvbuf=NEVER_READ_RCVBUF, reads=False, sends=[ARRIVAL_GETS]),
    "slow files": dict(title="four pipelined GETs of a 50 MB file, 4 KiB window, read slowly",
                       upgrade=False, rcvbuf=NEVER_READ_RCVBUF, reads="slowly", sends=[ARRIVAL_GETS]),
})


def scenario_arrival(binary, workdir, args, report):
    if os.environ.get("ORVANE_ROBUST_NETNS") != "1":
        report.section("Clients that do not drain their sockets: skipped, it needs a network namespace of "
                       "its own (run.sh as root)")
        return
    # Sparse: on tmpfs its holes are the zero page, and the server sends it from there.
    with open(os.path.join(workdir, "www", ARRIVAL_FILE), "wb") as f:
        f.truncate(ARRIVAL_FILE_SIZE)
    count = args.arrival_connections
    run_load(binary, workdir, args, report, "%d connections arriving: four pipelined GETs of a 50 MB file, "
             "4 KiB window, half never read, half slowly" % count, ["files", "slow files"] * (count // 2))
    run_load(binary, workdir, args, report, "%d connections: %s, kernel's own buffers" % (
        args.arrival_ws, LOAD_KINDS["ws"]["title"]), ["ws"] * args.arrival_ws)


# ---------------------------------------------------------------------------------------------

class Report:
    def __init__(self):
        self.rows = []
        self.hard_failures = []

    def section(self, title):
        self.rows.append((title,))
        print("... " + title, flush=True)

    def row(self, name, count, figure, goal, hard=True):
        self.rows.append((name, str(count), figure, "-" if goal is None else ("yes" if goal else "NO")))
        if not hard:
            self.hard_failures.append(name)

    def print(self):
        width = max([len(r[0]) for r in self.rows if len(r) > 1] + [5])
        print()
        print("%-*s  %8s  %-66s  %s" % (width, "check", "count", "figure", "goal met"))
        print("-" * (width + 90))
        for r in self.rows:
            if len(r) == 1:
                print(r[0])
            else:
                print("%-*s  %8s  %-66s  %s" % (width, r[0], r[1], r[2], r[3]))


def make_site(workdir):
    www = os.path.join(workdir, "www")
    os.makedirs(www)
    with open(os.path.join(www, "hello.txt"), "wb") as f:
        f.write(HELLO)
    with open(os.path.join(www, "big.bin"), "wb") as f:
        f.write(random.Random(7).randbytes(BIG_SIZE))
    with open(os.path.join(www, "huge.bin"), "wb") as f:
        f.truncate(HUGE_SIZE)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="the short form, a few minutes at most")
    parser.add_argument("--binary", default=os.environ.get("ORVANE_BIN", os.path.join(ROOT, "build", "orvane")))
    parser.add_argument("--seed", type=int, default=20240601)
    parser.add_argument("--only", help="comma-separated scenarios: http,ws,slow,fair,fd,memory,holders,vanish,"
                        "budget,arrival")
    parser.add_argument("--slowloris", nargs=2, type=int, help=argparse.SUPPRESS)
    parser.add_argument("--probes", type=int, dest="probe_child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.slowloris:
        slowloris_main(*args.slowloris)
        return 0
    if args.probe_child:
        probes_main(args.probe_child)
        return 0

    quick = args.quick
    args.http_inputs = 1500 if quick else 6000
    args.truncated = 100 if quick else 400
    args.ws_connections = 300 if quick else 1500
    args.slow_clients = 2000
    args.slow_seconds = 5 if quick else 30
    args.latency_seconds = 3 if quick else 10
    args.flood = 400 if quick else 1000
    args.saturated_seconds = 2.0 if quick else 5.0
    args.readers = 100
    args.pipelined = 40 if quick else 200
    args.never_read_seconds = 3 if quick else 10
    args.ws_readers = 40
    args.gatherers = 64
    args.heads = 300
    args.vanish = 20 if quick else 100
    args.probes = 50
    args.busy_seconds = 3.0 if quick else 10.0
    args.unfinished = 5000
    args.budget_connections = 1000 if quick else 10000
    args.budget_arrivals = 1000 if quick else 5000
    args.budget_hold = 2.0 if quick else 5.0
    args.arrival_connections = 2000 if quick else 10000
    args.arrival_ws = 400

    args.binary = os.path.abspath(args.binary)
    if not os.access(args.binary, os.X_OK):
        print("no server binary at %s (build it first)" % args.binary, file=sys.stderr)
        return 2
    machine.setup_namespace("ORVANE_ROBUST_NETNS")
    machine.raise_descriptor_limit(WANTED_DESCRIPTORS)
    wanted = set((args.only or "http,ws,slow,fair,fd,memory,holders,vanish,budget,arrival").split(","))
    # On tmpfs the holes of the sparse 20 GiB file are read as the zero page; a disk file system
    # would fill the page cache with them.
    shm = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
    workdir = tempfile.mkdtemp(prefix="orvane-robust-", dir=shm)
    report = Report()
    server = None
    died = False
    try:
        make_site(workdir)
        server = Server(args.binary, workdir).start()
        for name, run in [("http", scenario_http_storm), ("ws", scenario_ws_storm),
                          ("slow", scenario_slow_clients), ("memory", scenario_never_read),
                          ("memory", scenario_ws_memory), ("memory", scenario_ws_gather),
                          ("memory", scenario_head_memory), ("memory", scenario_unfinished_heads),
                          ("holders", scenario_holders),
                          ("fair", scenario_fast_reader), ("fair", scenario_pipeliner),
                          ("vanish", scenario_vanishing)]:
            if name in wanted and server.alive():
                run(server, args, report)
        died = not server.alive()
        report.row("stopped by its key", "", "", server.stop(), hard=not died)
        if "fd" in wanted and not died:
            scenario_descriptors(args.binary, workdir, args, report)
        if "budget" in wanted and not died:
            scenario_budget(args.binary, workdir, args, report)
        if "arrival" in wanted and not died:
            scenario_arrival(args.binary, workdir, args, report)
    finally:
        if server is not None:
            server.kill()
        report.print()
        shutil.rmtree(workdir, ignore_errors=True)
    if died:
        print("\nFAILED: the server died", file=sys.stderr)
        return 1
    if report.hard_failures:
        print("\nFAILED: " + "; ".join(report.hard_failures), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
