"""Clients that vanish mid-request, mid-answer and mid-frame."""

import socket
import struct
import time

from shared.client import connect, read_exact, request_latency
from shared.www import KEPT_DESCRIPTOR_IDLE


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
