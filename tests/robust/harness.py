#!/usr/bin/env python3
"""Fault harness for the built server: hostile HTTP and WebSocket input, slow clients, descriptor
exhaustion, clients that never read, clients that vanish, busy clients beside probes that time
every answer, bursts of unfinished heads, and thousands of clients at once that each make the
server hold memory. Python standard library only. Meant to run in a network namespace of its own
(run.sh enters one as root); the memory-holding mixes run only there.

Every scenario is bounded in time and count. Prints one table; exits non-zero, naming the rows,
when the server died or a row's goal of behaviour was not met (a wrong or missing answer, memory
over its goal or not given back, a server that stops answering). Timing figures (latencies, CPU)
and the machine-wide TCP memory pressure, marked "(bench)" in the "goal met" column, are benchmark
figures: reported, never failing the run.
"""

import argparse
import os
import shutil
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import machine  # noqa: E402  (shared with the benchmarks)
from mixes.arrival import scenario_arrival  # noqa: E402
from mixes.budget import scenario_budget  # noqa: E402
from mixes.fair import scenario_fast_reader, scenario_pipeliner  # noqa: E402
from mixes.fd import scenario_descriptors  # noqa: E402
from mixes.holders import scenario_holders  # noqa: E402
from mixes.http import scenario_http_storm  # noqa: E402
from mixes.memory import (scenario_head_memory, scenario_never_read, scenario_unfinished_heads,  # noqa: E402
                          scenario_ws_gather, scenario_ws_memory)
from mixes.slow import scenario_slow_clients, slowloris_main  # noqa: E402
from mixes.vanish import scenario_vanishing  # noqa: E402
from mixes.ws import scenario_ws_storm  # noqa: E402
from shared.probes import probes_main  # noqa: E402
from shared.report import Report  # noqa: E402
from shared.server import Server  # noqa: E402
from shared.www import ROOT, WANTED_DESCRIPTORS, make_site  # noqa: E402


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
    if report.failed:
        print("\nFAILED rows:\n" + "\n".join("  " + name for name in report.failed), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
