#!/usr/bin/env python3
"""Two builds of our server, before and after a change, in one interleaved run: each row runs on
both, the order turning every round, each run on a server started for it, and a pair bent by
steal or other work measured again; per row, the median of the per-round ratios after/before and
their range, then the system calls per request of both.

Meant to run inside a network namespace of its own (compare.sh sees to it): both builds listen on
the fixed port 8080, so they run one at a time."""

import argparse
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # no __pycache__ left in the tree
import bench  # noqa: E402  (bench.py beside this file, whatever the working directory)

BEFORE, AFTER = "before", "after"
# The rows a change must show to leave alone, in bench.py's order and under its keys.
ROWS = ("ka64", "ka256", "close", "closef4k", "pipe16", "f4k", "f64k", "f1m", "ws32x1", "ws32x16", "ws1000x1",
        "ws1000x16", "ws64kx1")
CASES = [c for c in bench.HTTP_CASES + bench.WS_CASES if c["key"] in ROWS]
BY_KEY = {c["key"]: c for c in CASES}


class Build(bench.Server):
    """One of the two binaries, on our port, fed and stopped as bench.py treats ours."""

    def __init__(self, label, binary, ctx):
        super().__init__(bench.OURS, ctx)
        self.label = label
        self.binary = binary

    def command(self):
        return [self.binary]


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()[:12]


def check_builds(ctx, builds):
    """Both serve the test files byte for byte; the page at / of each, to tell whether they differ."""
    pages = {}
    for build in builds:
        build.start()
        try:
            head, pages[build.label] = bench.http_get(build.port, "/")
            if bench.status_of(head) != 200:
                raise RuntimeError(f"{build.label} answers / with {head.splitlines()[0]!r}")
            for name in bench.FILES:
                with open(os.path.join(ctx.www, name), "rb") as f:
                    expected = f.read()
                _, body = bench.http_get(build.port, "/" + name)
                if body != expected:
                    raise RuntimeError(f"{build.label} serves {len(body)} other bytes at /{name}")
        finally:
            build.stop()
    return pages[BEFORE] == pages[AFTER]


def measured_run(ctx, case, build):
    build.start()
    try:
        if case.get("mode") == "close":
            # Every new-connection run meets the TIME_WAIT table full, and the same warm-up.
            bench.fill_time_wait(ctx, build)
        return bench.case_runner(case)(ctx, case, build)
    finally:
        build.stop()


def traced_run(ctx, case, build):
    build.start()
    try:
        return bench.syscall_run(ctx, case, build, min(bench.SYSCALL_SECONDS, ctx.duration))
    finally:
        build.stop()


def bent(run):
    """The hypervisor or other work took enough of the machine during the run to bend its figure."""
    return run["steal"] > bench.STEAL_MARK or run.get("others", 0.0) > bench.OTHERS_MARK


def steal_cell(runs, marked, row):
    steal = max(r["steal"] for r in runs)
    others = max(r.get("others", 0.0) for r in runs)
    cell = bench.fmt_steal(steal)
    if steal > bench.STEAL_MARK:
        cell = f"**{cell}** (!)"
        marked.append(row)
    if others > bench.OTHERS_MARK:
        cell += f" + others **{others:.0%}** (!)"
        marked.append(row)
    return cell


def cpu_us(run):
    """The server's CPU time per request or message, in microseconds."""
    return run["server_cpu"] / run["rate"] * 1e6 if run["rate"] > 0 else 0.0


def ratio_cell(ratios):
    if not ratios:
        return "-"
    spread = f" ({min(ratios):.3f}-{max(ratios):.3f})" if len(ratios) > 1 else ""
    return f"{statistics.median(ratios):.3f}{spread}"


def figure(runs, unit):
    refused = bench.refusal(runs)
    if refused:
        return f"refused ({refused})"
    errors = sum(r["errors"] for r in runs)
    text = f"{bench.fmt_rate(statistics.median(r['rate'] for r in runs))} {unit}"
    return text + (f" ({errors} errors)" if errors else "")


def report(ctx, args, builds, same_page, results, syscalls):
    lines = []
    out = lines.append
    out(f"# orvane before/after ({'quick' if args.quick else 'full'})")
    out("")
    for build, source in zip(builds, (args.before, args.after)):
        out(f"- {build.label}: `{source}` (sha256 {digest(build.binary)})")
    if digest(builds[0].binary) == digest(builds[1].binary):
        out("- the two are the same binary: the ratios show this machine's noise")
    if not same_page:
        out("- **the two serve different pages at /**: the `/` rows compare different work")
    out("")
    out(f"Machine: {bench.machine_description(ctx)}. {ctx.rounds} round(s) of {ctx.duration:g} s per row, "
        "before first in odd rounds and after first in even ones; every run on a server started for it.")
    out("")
    out("| row | before | after | after/before (range) | server CPU per request, before / after | "
        "CPU after/before (range) | p99 before / after | steal |")
    out("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    marked = []
    for case in [c for c in CASES if (c["key"], BEFORE) in results]:
        unit = "msg/s" if "size" in case else "req/s"
        before, after = results[(case["key"], BEFORE)], results[(case["key"], AFTER)]
        pairs = [(b, a) for b, a in zip(before, after) if b["rate"] > 0 and a["rate"] > 0]
        rates = ratio_cell([a["rate"] / b["rate"] for b, a in pairs])
        cpus = ratio_cell([cpu_us(a) / cpu_us(b) for b, a in pairs if cpu_us(b) > 0])
        cpu = " / ".join(f"{statistics.median(cpu_us(r) for r in runs):.2f} µs" for runs in (before, after))
        p99 = " / ".join(bench.fmt_ms(bench.median_or_none([r["p99_ms"] for r in runs])) for runs in (before, after))
        out(f"| {case['name']} | {figure(before, unit)} | {figure(after, unit)} | {rates} | {cpu} | {cpus} | {p99} | "
            f"{steal_cell(before + after, marked, case['name'])} |")
    out("")
    out("Figures are medians over the rounds; after/before is the median of the ratios within each round, "
        "the range their lowest and highest. Server CPU is the user and system time of the server's threads "
        "over the run divided by the requests or echoes counted. Steal is the share of the machine's ticks the hypervisor took "
        f"during a run (/proc/stat), the worst of the row's runs, marked (!) above {bench.STEAL_MARK:.0%}; "
        f"\"others\" is how busy other processes kept the server's cores, shown above {bench.OTHERS_MARK:.0%}.")
    if ctx.again:
        out("")
        out(f"{ctx.again} pair(s) of runs were measured again because steal or other work bent one of them "
            f"(at most {args.again} times a pair; the last pair measured is the one shown).")
    if marked:
        out("")
        out("**Bent by the machine**: " + "; ".join(dict.fromkeys(marked)) + ". Measure those rows again.")
    if syscalls:
        out("")
        out("## System calls per request or message (strace -f -c)")
        out("")
        out("| row | before | after | main calls before | main calls after | steal |")
        out("| --- | ---: | ---: | --- | --- | ---: |")
        for key in [k for k in bench.SYSCALL_CASES if (k, BEFORE) in syscalls and (k, AFTER) in syscalls]:
            before, after = syscalls[(key, BEFORE)], syscalls[(key, AFTER)]
            out(f"| {BY_KEY[key]['name']} | {before['total']:.2f} | {after['total']:.2f} | "
                f"{bench.main_calls(before)} | {bench.main_calls(after)} | {steal_cell([before, after], [], key)} |")
        out("")
        out(f"Each build under `strace -f -c` for a {min(bench.SYSCALL_SECONDS, ctx.duration):g} s load run of 64 "
            "connections, calls divided by the requests or echoes counted. strace slows every call, so waits such "
            "as epoll_wait are lower bounds.")
    text = "\n".join(lines) + "\n"
    print(text)
    with open(os.path.join(args.out, "compare.md"), "w") as f:
        f.write(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--before", required=True, help="the server's binary before the change")
    parser.add_argument("--after", required=True, help="the server's binary after it")
    parser.add_argument("--tools", required=True, help="where ws_load is (build-release/bench)")
    parser.add_argument("--bench-dir", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--quick", action="store_true", help="one round of 2 s")
    parser.add_argument("--rounds", type=int)
    parser.add_argument("--duration", type=float)
    parser.add_argument("--again", type=int, default=2,
                        help="times a row's pair of runs is measured again when one was bent by steal or other "
                             "work on the server's cores (default 2)")
    parser.add_argument("--only", help="comma-separated rows: " + ",".join(ROWS) + ",syscalls")
    args = parser.parse_args()
    only = set(args.only.split(",")) if args.only else set(ROWS) | {"syscalls"}
    unknown = only - set(ROWS) - {"syscalls"}
    if unknown:
        parser.error(f"unknown rows: {','.join(sorted(unknown))}")

    bench.prepare_machine()
    ctx = bench.Context()
    ctx.rounds = args.rounds or (1 if args.quick else 3)
    ctx.duration = args.duration or (2 if args.quick else 8)
    ctx.ws_warmup = 0.5 if args.quick else 1
    ctx.ws_load = os.path.join(args.tools, "ws_load")
    ctx.pipeline_lua = os.path.join(args.bench_dir, "pipeline.lua")
    bench.place_cores(ctx)
    ctx.work = tempfile.mkdtemp(prefix="orvane-compare-")
    ctx.run_dir = os.path.join(ctx.work, "run")
    os.makedirs(ctx.run_dir)
    ctx.www = bench.prepare_www(ctx.work, 0)
    os.makedirs(args.out, exist_ok=True)
    ctx.raw_log = os.path.join(args.out, "compare-raw.log")
    open(ctx.raw_log, "w").close()
    bench.log(f"work directory {ctx.work}; {bench.machine_description(ctx)}")
    try:
        builds = []
        for label, source in ((BEFORE, args.before), (AFTER, args.after)):
            # A copy of its own: a rebuild during the run changes nothing measured.
            binary = os.path.join(ctx.work, f"orvane-{label}")
            shutil.copy2(source, binary)
            builds.append(Build(label, binary, ctx))
        same_page = check_builds(ctx, builds)
        if not same_page:
            bench.log("the two builds serve different pages at /")

        results = {}  # (row key, label) -> one run per round
        cases = [c for c in CASES if c["key"] in only]
        ctx.again = 0
        for r in range(ctx.rounds):
            order = builds if r % 2 == 0 else builds[::-1]
            for case in cases:
                for attempt in range(args.again + 1):
                    pair = [(build, measured_run(ctx, case, build)) for build in order]
                    for build, res in pair:
                        bench.log(f"round {r + 1}/{ctx.rounds} {case['name']:<42} {build.label:<6} "
                                  f"{bench.fmt_rate(res['rate']):>8}/s cpu {cpu_us(res):5.2f} us "
                                  f"p99 {bench.fmt_ms(res['p99_ms'])} err {res['errors']} "
                                  f"steal {bench.fmt_steal(res['steal'])} others {res.get('others', 0):.0%}")
                    if attempt == args.again or not any(bent(res) for _, res in pair):
                        break
                    ctx.again += 1
                    bench.log("bent by the machine: the pair again")
                for build, res in pair:
                    results.setdefault((case["key"], build.label), []).append(res)
        syscalls = {}
        if "syscalls" in only:
            for key in bench.SYSCALL_CASES:
                for build in builds:
                    try:
                        res = traced_run(ctx, BY_KEY[key], build)
                    except (RuntimeError, OSError, subprocess.SubprocessError) as error:
                        bench.log(f"system calls of {build.label} under {BY_KEY[key]['name']} not counted: {error}")
                        continue
                    syscalls[(key, build.label)] = res
                    bench.log(f"syscalls {BY_KEY[key]['name']:<42} {build.label:<6} {res['total']:.2f} "
                              f"({bench.main_calls(res)}) steal {bench.fmt_steal(res['steal'])}")
        report(ctx, args, builds, same_page, results, syscalls)
    finally:
        shutil.rmtree(ctx.work, ignore_errors=True)


if __name__ == "__main__":
    main()
