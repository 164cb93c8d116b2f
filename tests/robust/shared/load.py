"""Memory held for many clients at once: thousands of connections that each make the server hold
something (unfinished heads, gathered frames, echoes and responses nobody reads), beside probes
and well-behaved clients that must be served as if they were alone. Load processes, the clients
beside them, the server's RSS watch, and the runner of one such mix."""

import base64
import hashlib
import multiprocessing
import os
import selectors
import socket
import struct
import threading
import time

import machine

from shared.client import client_frame, connect, echo_of, handshake, percentile, read_exact, read_outcome
from shared.kernel import kernel_counters, listen_drops, tcp_memory_mib, tcp_pressure_mib, tcp_under_pressure
from shared.probes import steal_since
from shared.server import Server
from shared.www import CLOSE_TOO_BIG, HOST, PORT, SITE_PAGE, WANTED_DESCRIPTORS, WS_GUID, response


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
        report.row("probes throughout: p99 / longest", "", figure, met, bench=True)
    figure, met = probe_figure(probes, began, arrived)
    report.row("probes while they arrive: p99 / longest", "%.1f s" % (arrived - began),
               figure, met, bench=True)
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
                   retransmitted, watch.pressed), pressures == 0, bench=True)
    report.row("server up, stopped by its key", "",
               "over the mix: steal %.1f %%, %d connects dropped by the listener" % (steal, drops),
               alive and stopped, hard=watch.killed or (alive and stopped))


# What a slow reader takes every half second.
SLOW_READ = 4096
