"""Clients that make the server hold memory: never read, endless or gathered frames, heads that
idle, bursts of unfinished heads beside probes."""

import socket
import struct
import threading
import time

import machine

from shared.client import client_frame, connect, echo_of, handshake, read_exact, read_outcome, send_quietly
from shared.probes import Probes, steal_since, tail_figure, waits_between
from shared.www import CLOSE_TOO_BIG, HOST, PORT, SITE_PAGE, response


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
    # Held, ended unanswered once room was short (stalled holders give way to others), or refused
    # with 503 when a head found no room; nothing else.
    held = ended_short = refused = 0
    for sock in socks:
        sock.setblocking(False)
        try:
            got = sock.recv(64)
            ended_short += got == b""
            refused += got.startswith(b"HTTP/1.1 503 ")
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
    report.row("heads held / ended unanswered / refused 503 while room was short", count,
               "%d / %d / %d" % (held, ended_short, refused), held + ended_short + refused == count)
    report.row("RSS start / peak / 2 s after the close", "",
               "%.0f / %.0f / %.0f MiB; within 32 MiB of the start %s" % (
                   start, peak, rss, "after %d ms" % (back * 1000) if back is not None else "never"),
               rss - start <= 32)
    report.row("probes while the heads arrive: p99 / p999 / longest", len(arriving),
               "%s; steal %.1f %%" % (tail_figure(arriving), steal), None)
    report.row("probes for 2 s after the close: p99 / p999 / longest", len(after),
               "%s (goal: longest 20 ms at most)" % tail_figure(after),
               max(after, default=float("inf")) <= 0.020, hard=not result["wrong"] and len(after) > 0,
               bench=True)
    if result["wrong"]:
        report.row("  probes answered wrongly", len(result["wrong"]), result["wrong"][0], False, hard=False)
    report.row("server up", "", "", server.alive(), hard=server.alive())
