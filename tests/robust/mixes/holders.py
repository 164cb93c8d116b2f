"""Fresh clients beside clients that hold the server's memory."""

import socket
import struct
import threading
import time

from shared.client import connect, echo_of, handshake, read_exact, read_outcome, send_quietly
from shared.load import NEVER_READ_RCVBUF, unmasked_frame
from shared.www import HOST, PORT


def fresh_client_waits(may_refuse_head=False):
    """What a fresh client waits for: its 64 KiB and 1 MiB messages echoed, and a GET with a 12 KB
    Cookie answered, each on a connection of its own: {name: (seconds, answered as it should,
    what else)}. While the holders still send they are clients like any other, and a head that
    finds no room may be refused with 503 (`may_refuse_head`); a message waits for room."""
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
        waits[name] = (time.monotonic() - began, ok, "")
    began, ok, other = time.monotonic(), False, ""
    try:
        with connect(timeout=10) as sock:
            sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nCookie: c=" + b"k" * 12000 + b"\r\n\r\n")
            got, _ = read_outcome(sock, 10.0)
            ok = got.startswith(b"HTTP/1.1 200 ")
            if not ok and may_refuse_head and got.startswith(b"HTTP/1.1 503 "):
                ok, other = True, ", refused 503"
    except OSError:
        pass
    waits["12 KB head answered 200"] = (time.monotonic() - began, ok, other)
    return waits


def scenario_holders(server, args, report):
    """Clients that hold memory and go quiet, beside a fresh client that must be served within
    a second: 40 holding half of a 16 MiB frame with 10 holding an unfinished 15 MB fragment, then
    10 that never read the echo of a 16 MB message."""
    report.section("Holders that go quiet, and a fresh client beside them")
    for name, (took, ok, _) in fresh_client_waits().items():
        report.row("alone: " + name, "", "%.0f ms%s" % (took * 1000, "" if ok else ", NOT answered"),
                   ok and took <= 1.0, hard=ok, bench=True)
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
        for name, (took, ok, other) in fresh_client_waits(may_refuse_head=True).items():
            report.row("  while they arrive: " + name, "",
                       "%.0f ms%s (goal: 1 s)" % (took * 1000, other if ok else ", NOT answered"),
                       ok and took <= 1.0, hard=ok, bench=True)
        settle = time.monotonic() + 3
        while time.monotonic() < settle and any(t.is_alive() for t in threads):
            time.sleep(0.05)
        # The holders have sent all they could; quiet from here on.
        time.sleep(0.5)
        report.row(title + ": server RSS with them", "", "%.0f MiB" % server.rss_mib(), None)
        for name, (took, ok, _) in fresh_client_waits().items():
            report.row("  once quiet: " + name, "",
                       "%.0f ms%s (goal: 1 s)" % (took * 1000, "" if ok else ", NOT answered"),
                       ok and took <= 1.0, hard=ok, bench=True)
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
