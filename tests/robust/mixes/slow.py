"""Slow clients: thousands of unfinished heads beside a normal client."""

import os
import resource
import subprocess
import sys
import time

import machine

from shared.client import connect, latencies, percentile
from shared.www import HARNESS, WANTED_DESCRIPTORS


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
    child = subprocess.Popen([sys.executable, HARNESS, "--slowloris",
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
               p99_loaded <= 2 * p99_idle and failures == 0, hard=ready and failures == 0, bench=True)
    report.row("slow clients still held (header deadline 60 s)", "%d/%d" % (alive, held), "",
               alive == held)
    report.row("server up", "", "", server.alive(), hard=server.alive())
