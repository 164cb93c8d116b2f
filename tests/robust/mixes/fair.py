"""Fair turns: probes that time every answer beside one busy client."""

import socket
import threading
import time

import machine

from shared.client import connect
from shared.probes import PROBE_REQUEST, Probes, server_loops, short_figure, steal_since, tail_figure, waits_between
from shared.www import HELLO, response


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
               longest < 50, hard=not result["wrong"] and len(beside) > 0, bench=True)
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
