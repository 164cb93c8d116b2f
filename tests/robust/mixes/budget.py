"""Thousands of clients at once, one kind each mix, that each make the server hold memory."""

import os

from shared.kernel import set_sysctls
from shared.load import LOAD_KINDS, LOAD_SOCKET_BUFFERS, load_kinds, run_load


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
