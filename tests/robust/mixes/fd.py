"""Out-of-descriptor floods: a server with few descriptors flooded with connections."""

import socket
import time

from shared.client import request_latency
from shared.server import Server
from shared.www import HOST, PORT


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
                   (cpu, lines, lines / args.saturated_seconds), cpu < 1.0, bench=True)
        report.row("time to recover after the flood", "",
                   "%.0f ms" % (recovered * 1000) if recovered is not None else "never",
                   recovered is not None and recovered < 1.0, hard=recovered is not None, bench=True)
        report.row("server up", "", "", server.alive(), hard=server.alive())
    finally:
        for sock in flood:
            sock.close()
        report.row("stopped by its key", "", "", server.stop(), hard=True)
