#!/usr/bin/env python3
"""Runs our server against nginx, h2o and a Boost.Beast echo, case by case, the servers in turn
within each round, and reports medians over the rounds of ratios measured within one round; and
the message board of examples/board against the same API on cpp-httplib and RESTinio
(board_rows.py).

Meant to run inside a network namespace of its own (run.sh sees to it), so the fixed port 8080
and the peers' ports clash with nothing else on the machine."""

import argparse
import json
import multiprocessing
import os
import platform
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

# board_rows.py, imported below, imports this file as "bench": run as a script, it is that module,
# not a second copy of it. No __pycache__ is left in the tree.
sys.dont_write_bytecode = True
if __name__ == "__main__":
    sys.modules.setdefault("bench", sys.modules[__name__])
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "support"))
import machine  # noqa: E402  (shared with the fault harness and bench/loops)

OURS, NGINX, H2O, BEAST = "orvane", "nginx", "h2o", "beast"
# The ceilings: bench/loops' own loops on epoll and on io_uring, answering our server's own bytes
# from memory and doing nothing else (bench/loops/ceiling.h).
CEILING_EPOLL, CEILING_URING = "ceiling-epoll", "ceiling-uring"
CEILINGS = (CEILING_EPOLL, CEILING_URING)
# The board's rows: the board on our framework, and its API on the two peers.
BOARD, HTTPLIB, RESTINIO = "orvane-board", "cpp-httplib", "restinio"
PORTS = {OURS: 8080, NGINX: 8081, H2O: 8082, BEAST: 8083, CEILING_EPOLL: 8084, CEILING_URING: 8085, BOARD: 8090,
         HTTPLIB: 8091, RESTINIO: 8092}
# The servers that stop at a byte on their standard input; the others at a signal.
INPUT_STOPPED = (OURS, BEAST, CEILING_EPOLL, CEILING_URING, BOARD, HTTPLIB, RESTINIO)
SERVER_CORES = 4
WORKERS = 4
FILES = {"4k.bin": 4096, "64k.bin": 64 * 1024, "1m.bin": 1024 * 1024}
IDLE_CONNECTIONS = 10_000
STARTUP_FILES = 100_000
CLK_TCK = os.sysconf("SC_CLK_TCK")
import board_rows  # noqa: E402  (it needs the names above)

# A run during which the hypervisor took more than this share of the machine's ticks is marked.
STEAL_MARK = 0.05
# So is one during which other processes kept the server's cores this busy.
OTHERS_MARK = 0.05


def log(message):
    print(message, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------------
# Steal time


def core_busy_ticks(cores):
    """Ticks the given cores spent busy (user, nice, system, irq, softirq) so far, from /proc/stat."""
    ticks = machine.cpu_ticks()
    return sum(ticks[f"cpu{core}"][i] for core in cores for i in (0, 1, 2, 5, 6))


class StealMeter:
    """The share of the machine's ticks the hypervisor took since the meter was made."""

    def __init__(self):
        self.start = machine.steal_ticks()

    def share(self):
        steal, total = machine.steal_ticks()
        ticks = total - self.start[1]
        return (steal - self.start[0]) / ticks if ticks > 0 else 0.0


# ---------------------------------------------------------------------------------------------
# Processes


def proc_cpu_seconds(pid):
    """utime + stime of the process and all its threads, in seconds; 0 once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return 0.0


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid:
                found.append(int(entry))
        except (FileNotFoundError, ProcessLookupError):
            pass
    return found


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except FileNotFoundError:
        pass
    return 0


def wait_port(port, timeout=10.0, proc=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"server on port {port} exited with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.001)
    raise RuntimeError(f"nothing accepts on port {port}")


def port_free(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return False
    except OSError:
        return True


class Server:
    """One server under test: started pinned, its processes' CPU and memory read from /proc,
    stopped the way it is meant to be (a byte on stdin for ours, Beast's and the board's, a signal
    for nginx and h2o), and by its pid alone."""

    def __init__(self, name, ctx):
        self.name = name
        self.ctx = ctx
        self.port = PORTS[name]
        self.proc = None
        # Put before the pinning, e.g. prlimit; it must exec the server, so the pid stays its own.
        self.prefix = []

    def command(self):
        c = self.ctx
        if self.name == OURS:
            return [c.orvane]
        if self.name == NGINX:
            return ["nginx", "-p", c.run_dir, "-c", f"{c.run_dir}/nginx.conf", "-e", f"{c.run_dir}/nginx-error.log"]
        if self.name == H2O:
            return ["h2o", "-c", f"{c.run_dir}/h2o.conf"]
        if self.name == BOARD:
            return [c.board, str(self.port), c.board_www]
        if self.name in (HTTPLIB, RESTINIO):
            return [c.board_peers[self.name], str(self.port)]
        if self.name in CEILINGS:
            return [c.ceilings[self.name], str(self.port), c.answers]
        return [c.beast, str(self.port), str(WORKERS)]

    def start(self, cwd=None):
        if not port_free(self.port):
            raise RuntimeError(f"port {self.port} is taken before {self.name} starts")
        cmd = self.prefix + self.ctx.pin(self.ctx.server_cores) + self.command()
        stdin = subprocess.PIPE if self.name in INPUT_STOPPED else subprocess.DEVNULL
        # A peer stopped a moment ago may still hold its port for a little while: try again.
        for attempt in range(5):
            errlog = open(f"{self.ctx.run_dir}/{self.name}.stderr", "ab")
            # Our server traces every WebSocket frame on stdout: that goes to /dev/null.
            self.proc = subprocess.Popen(cmd, cwd=cwd or self.ctx.work, stdin=stdin,
                                         stdout=subprocess.DEVNULL, stderr=errlog)
            errlog.close()
            try:
                wait_port(self.port, proc=self.proc)
                return self
            except RuntimeError:
                self.stop()
                if attempt == 4:
                    raise
                time.sleep(1)
        return self

    def pids(self):
        if self.proc is None:
            return []
        return [self.proc.pid] + children_of(self.proc.pid)

    def cpu_seconds(self):
        return sum(proc_cpu_seconds(pid) for pid in self.pids())

    def rss_kib(self):
        return sum(rss_kib(pid) for pid in self.pids())

    def kill(self):
        """At once, every process of it by its pid: nginx's workers outlive a killed master."""
        if self.proc is None:
            return
        p, pids, self.proc = self.proc, self.pids(), None
        for pid in reversed(pids):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        p.wait()

    def stop(self):
        if self.proc is None:
            return
        p, self.proc = self.proc, None
        try:
            if p.stdin is not None:
                p.stdin.write(b"q")
                p.stdin.flush()
                p.stdin.close()
            elif self.name == NGINX:
                p.send_signal(signal.SIGQUIT)
            else:
                p.send_signal(signal.SIGTERM)
            p.wait(timeout=10)
        except (subprocess.TimeoutExpired, BrokenPipeError):
            p.kill()
            p.wait()


# ---------------------------------------------------------------------------------------------
# Load generators


def parse_duration_to_ms(text):
    m = re.match(r"([\d.]+)(us|ms|s|m)$", text)
    value, unit = float(m.group(1)), m.group(2)
    return value * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[unit]


def parse_wrk(output):
    result = {"rate": 0.0, "requests": 0, "p50_ms": None, "p99_ms": None, "errors": 0}
    m = re.search(r"Requests/sec:\s+([\d.]+)", output)
    if m:
        result["rate"] = float(m.group(1))
    m = re.search(r"^\s*(\d+) requests in ", output, re.M)
    if m:
        result["requests"] = int(m.group(1))
    for pct, key in (("50", "p50_ms"), ("99", "p99_ms")):
        m = re.search(rf"^\s+{pct}(?:\.000)?%\s+(\S+)", output, re.M)
        if m:
            value = parse_duration_to_ms(m.group(1))
            # wrk prints 0.00us for a percentile past its histogram's range: no figure, not zero.
            result[key] = value if value > 0 else None
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", output)
    if m:
        result["errors"] += sum(int(x) for x in m.groups())
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", output)
    if m:
        result["errors"] += int(m.group(1))
    return result


def run_measured(ctx, server, cmd, duration):
    """Runs a load generator; returns its output, the CPU (in cores) it and the server used, and
    the share of the machine's ticks stolen meanwhile."""
    steal = StealMeter()
    before_children = resource.getrusage(resource.RUSAGE_CHILDREN)
    server_before = server.cpu_seconds()
    busy_before = core_busy_ticks(ctx.server_cores)
    t0 = time.monotonic()
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         timeout=duration + 60).stdout
    wall = time.monotonic() - t0
    server_used = server.cpu_seconds() - server_before
    # What else ran on the server's cores: other people's work there is no steal, yet it bends
    # the figures just as much. (Softirq work for the load's packets lands there too: a little.)
    if ctx.server_cores:
        others = (core_busy_ticks(ctx.server_cores) - busy_before) / CLK_TCK - server_used
        ctx.last_others = max(0.0, others / (wall * len(ctx.server_cores)))
    else:
        ctx.last_others = 0.0
    after_children = resource.getrusage(resource.RUSAGE_CHILDREN)
    with open(ctx.raw_log, "a") as f:
        f.write(f"$ {' '.join(cmd)}\n{out}\n")
    load_used = (after_children.ru_utime - before_children.ru_utime) + (after_children.ru_stime - before_children.ru_stime)
    return out, server_used / wall, load_used / wall, steal.share()


def http_case_run(ctx, case, server, duration=None):
    duration = duration or ctx.duration
    headers = []
    if case["mode"] == "close":
        # Ours would close without it too (it keeps only "Keep-Alive"); the peers need telling.
        headers = ["-H", "Connection: close"]
    else:
        headers = ["-H", "Connection: Keep-Alive"]
    script = ["-s", ctx.pipeline_lua] if case["mode"] == "pipeline" else []
    if "script" in case:
        script = ["-s", case["script"]]
    threads = min(len(ctx.load_cores), case["conns"])
    cmd = ctx.pin(ctx.load_cores) + ["wrk", "-t", str(threads), "-c", str(case["conns"]), "-d", f"{max(1, round(duration))}s",
                                     "--latency", "--timeout", "5s"] + headers + script + [f"http://127.0.0.1:{server.port}{case['path']}"]
    out, server_cpu, load_cpu, steal = run_measured(ctx, server, cmd, duration)
    result = parse_wrk(out)
    if result["rate"] == 0:
        log(f"wrk gave no rate for {case['name']} on {server.name}:\n{out}")
        result["errors"] += 1
    result.update(server_cpu=server_cpu, load_cpu=load_cpu, steal=steal, others=ctx.last_others)
    return result


def h2load_case_run(ctx, case, server, duration=None):
    """h2load --h1 with its own request headers, for about `duration` seconds; latency percentiles
    come from its per-request log, as it prints none of its own."""
    duration = duration or ctx.duration
    log_path = os.path.join(ctx.run_dir, f"h2load-{case['key']}-{server.name}.log")
    threads = min(len(ctx.load_cores), case["conns"])

    def h2load(count, extra=()):
        return ctx.pin(ctx.load_cores) + ["h2load", "--h1", "-t", str(threads), "-c", str(case["conns"]),
                                          "-n", str(count), *extra, f"http://127.0.0.1:{server.port}{case['path']}"]

    # h2load's timed mode (-D) never ends against a server that closes every connection: a short
    # counted run tells the rate, and the measured one asks for as many requests as fill the time.
    probe = subprocess.run(h2load(case["conns"] * 100), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True, timeout=120).stdout
    m = re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", probe)
    count = max(case["conns"] * 100, int(float(m.group(1)) * duration) if m else 0)
    cmd = h2load(count, ("--log-file", log_path))
    out, server_cpu, load_cpu, steal = run_measured(ctx, server, cmd, duration)
    result = {"rate": 0.0, "requests": 0, "p50_ms": None, "p99_ms": None, "errors": 0,
              "server_cpu": server_cpu, "load_cpu": load_cpu, "steal": steal, "others": ctx.last_others}
    m = re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", out)
    if m:
        result["rate"] = float(m.group(1))
    m = re.search(r"requests: \d+ total, \d+ started, \d+ done, (\d+) succeeded, (\d+) failed, (\d+) errored, "
                  r"(\d+) timeout", out)
    if m:
        result["requests"] = int(m.group(1))
        result["errors"] = int(m.group(2)) + int(m.group(3)) + int(m.group(4))
    m = re.search(r"status codes: \d+ 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", out)
    if m:
        result["errors"] += sum(int(x) for x in m.groups())
    times = []
    try:
        with open(log_path) as f:
            for line in f:
                fields = line.split("\t")
                if len(fields) >= 3:
                    times.append(int(fields[2]) / 1e6)
        os.remove(log_path)
    except (OSError, ValueError):
        pass
    result["p50_ms"] = percentile_ms(times, 0.5)
    result["p99_ms"] = percentile_ms(times, 0.99)
    if result["rate"] == 0:
        log(f"h2load gave no rate for {case['name']} on {server.name}:\n{out}")
        result["errors"] += 1
    return result


def case_servers(case, ctx=None):
    """The servers a case runs on, the one its ratios are against first, then the ceilings built
    here (none without a ctx) for the cases they can answer."""
    if "servers" in case:
        return case["servers"]
    peers = [OURS, BEAST] if "size" in case else [OURS, NGINX, H2O]
    return peers + (case_ceilings(case, ctx) if ctx is not None else [])


def case_ceilings(case, ctx):
    """The ceilings that run a case: all that were built, except on frames larger than a 1024-byte
    read, which they do not take."""
    if "servers" in case or case.get("size", 0) > CEILING_FRAME_LIMIT:
        return []
    return list(ctx.ceilings)


def case_base(case):
    if "servers" in case:
        return board_rows.BASE
    return BEAST if "size" in case else NGINX


def bent(run):
    """The hypervisor or other work took enough of the machine during the run to bend its figure."""
    return run["steal"] > STEAL_MARK or run.get("others", 0.0) > OTHERS_MARK


def case_runner(case):
    if "size" in case:
        return ws_case_run
    return h2load_case_run if case["mode"] == "h2load" else http_case_run


def fill_time_wait(ctx, server):
    """A second of new connections: the namespace's TIME_WAIT table (tcp_max_tw_buckets) fills in
    about that and stays full while such cases follow one another, so the first server measured
    does not meet it empty while the others meet it full."""
    case = {"name": "TIME_WAIT fill", "key": "fill", "path": "/", "conns": 64, "mode": "close"}
    http_case_run(ctx, case, server, duration=1)


def ws_case_run(ctx, case, server, duration=None, warmup=None):
    duration = duration or ctx.duration
    warmup = ctx.ws_warmup if warmup is None else warmup
    cmd = ctx.pin(ctx.load_cores) + [ctx.ws_load, "--port", str(server.port), "--conns", str(case["conns"]),
                                     "--size", str(case["size"]), "--window", str(case["window"]),
                                     "--duration", str(duration), "--warmup", str(warmup),
                                     "--threads", str(min(len(ctx.load_cores), case["conns"]))]
    out, server_cpu, load_cpu, steal = run_measured(ctx, server, cmd, duration + warmup)
    try:
        data = json.loads(out.strip().splitlines()[-1])
    except (ValueError, IndexError):
        log(f"ws_load gave no result for {case['name']} on {server.name}:\n{out}")
        data = {"messages": 0, "rate": 0, "p50_us": None, "p99_us": None, "errors": 1, "mismatches": 0}
    # No echo at all: no latency either (ws_load prints 0 for an empty histogram).
    no_echo = data.get("messages", 0) == 0
    return {"rate": data["rate"], "messages": data.get("messages", 0),
            "p50_ms": data["p50_us"] / 1000 if data["p50_us"] is not None and not no_echo else None,
            "p99_ms": data["p99_us"] / 1000 if data["p99_us"] is not None and not no_echo else None,
            "errors": data["errors"] + data.get("mismatches", 0), "server_cpu": server_cpu, "load_cpu": load_cpu,
            "steal": steal, "others": ctx.last_others,
            "closes": {int(k): v for k, v in data.get("closes", {}).items()}}


HTTP_CASES = [
    {"name": "/ keep-alive, 64 conns", "key": "ka64", "path": "/", "conns": 64, "mode": "keepalive"},
    {"name": "/ keep-alive, 256 conns", "key": "ka256", "path": "/", "conns": 256, "mode": "keepalive"},
    {"name": "/ new conn per request, 64 conns", "key": "close", "path": "/", "conns": 64, "mode": "close"},
    {"name": "/ new conn per request, 256 conns", "key": "close256", "path": "/", "conns": 256, "mode": "close"},
    {"name": "4 KiB file, new conn per request, 64 conns", "key": "closef4k", "path": "/4k.bin", "conns": 64,
     "mode": "close"},
    {"name": "4 KiB file, new conn per request, 256 conns", "key": "closef4k256", "path": "/4k.bin", "conns": 256,
     "mode": "close"},
    # A real client with its own headers: h2load asks for "keep-alive" in lower case, which ours
    # answers with Close (a new connection per request) and the peers keep open.
    {"name": "/ h2load --h1, 64 conns", "key": "h2l", "path": "/", "conns": 64, "mode": "h2load"},
    {"name": "/ h2load --h1, 256 conns", "key": "h2l256", "path": "/", "conns": 256, "mode": "h2load"},
    {"name": "4 KiB file, h2load --h1, 64 conns", "key": "h2lf4k", "path": "/4k.bin", "conns": 64, "mode": "h2load"},
    {"name": "4 KiB file, h2load --h1, 256 conns", "key": "h2lf4k256", "path": "/4k.bin", "conns": 256,
     "mode": "h2load"},
    {"name": "/ 16 pipelined", "key": "pipe16", "path": "/", "conns": 64, "mode": "pipeline"},
    {"name": "4 KiB file", "key": "f4k", "path": "/4k.bin", "conns": 64, "mode": "keepalive"},
    {"name": "64 KiB file", "key": "f64k", "path": "/64k.bin", "conns": 64, "mode": "keepalive"},
    {"name": "1 MiB file", "key": "f1m", "path": "/1m.bin", "conns": 64, "mode": "keepalive"},
]
WS_CASES = [
    {"name": "WS echo 32 B, 1 in flight", "key": "ws32x1", "size": 32, "window": 1, "conns": 64},
    {"name": "WS echo 32 B, 16 in flight", "key": "ws32x16", "size": 32, "window": 16, "conns": 64},
    {"name": "WS echo 1000 B, 1 in flight", "key": "ws1000x1", "size": 1000, "window": 1, "conns": 64},
    {"name": "WS echo 1000 B, 16 in flight", "key": "ws1000x16", "size": 1000, "window": 16, "conns": 64},
    {"name": "WS echo 64 KiB in one frame, 1 in flight", "key": "ws64kx1", "size": 64 * 1024, "window": 1, "conns": 64},
]
# The largest WebSocket payload the ceilings echo: a frame with its head fits one read pass.
CEILING_FRAME_LIMIT = 1000
# Cases whose every request opens a connection of its own, for some server at least.
NEW_CONNECTION_MODES = ("close", "h2load")

def profile_cases(ctx, args, cases, servers):
    """Samples our server's CPU (a software clock: no hardware counters needed) under each case,
    the board under the board's; runs apart from the measured rounds, so the sampling costs
    nothing there."""
    if not shutil.which("perf"):
        log("perf is not installed: no profile")
        return
    for case in cases:
        server = servers[case_servers(case)[0]]
        data = os.path.join(ctx.run_dir, f"perf-{case['key']}.data")
        span = ctx.duration + (ctx.ws_warmup if "size" in case else 0)
        perf = subprocess.Popen(["perf", "record", "-e", "cpu-clock", "-F", "2000", "-p", str(server.proc.pid),
                                 "-o", data, "--", "sleep", str(span)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        case_runner(case)(ctx, case, server)
        perf.wait()
        def perf_report(sort, limit):
            text = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children", "--sort", sort,
                                   "--percent-limit", limit], capture_output=True, text=True).stdout
            rows = (re.sub(r"(\s+-)+\s*$", "", line).rstrip() for line in text.splitlines())
            return "\n".join(row for row in rows if row and not row.startswith("#"))
        path = os.path.join(args.out, f"profile-{case['key']}.txt")
        with open(path, "w") as f:
            f.write(f"# {case['name']}: where our server spends its CPU (perf, cpu-clock samples)\n\n")
            f.write("## by object\n" + perf_report("dso", "0.5") + "\n\n")
            f.write("## by symbol\n" + perf_report("dso,symbol", "0.4") + "\n")
        log(f"profile of {case['name']} in {path}")


# ---------------------------------------------------------------------------------------------
# System calls per request


SYSCALL_CASES = ("ka64", "close", "f4k", "ws32x1")
SYSCALL_SECONDS = 3


def strace_holds(pids):
    """True once every thread of every one of these processes has a tracer."""
    for pid in pids:
        try:
            for tid in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{tid}/status") as f:
                    if re.search(r"^TracerPid:\s+0$", f.read(), re.M):
                        return False
        except FileNotFoundError:
            pass
    return True


def parse_strace_summary(path):
    """{call: count} from the table strace -c writes; the total line is left out."""
    calls = {}
    with open(path) as f:
        for line in f:
            m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$", line)
            if m and m.group(2) != "total":
                calls[m.group(2)] = calls.get(m.group(2), 0) + int(m.group(1))
    return calls


def syscall_run(ctx, case, server, duration):
    """One short load run with every process and thread of the server under strace -f -c,
    attached before the load starts and detached once it ends, so what it counts is the load's.
    strace slows every call: a slower server finds more ready at each wait, so the figures for
    epoll_wait and the like are lower bounds."""
    is_ws = "size" in case
    summary = os.path.join(ctx.run_dir, f"strace-{case['key']}-{server.name}.txt")
    pids = server.pids()
    cmd = ["strace", "-f", "-c", "-o", summary] + [arg for pid in pids for arg in ("-p", str(pid))]
    with open(summary + ".stderr", "w") as err:
        # On cores of its own where there are some: it works for every call the server makes.
        tracer = subprocess.Popen(ctx.pin(ctx.spare_cores or ctx.load_cores) + cmd, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=err)
    try:
        deadline = time.monotonic() + 10
        while not strace_holds(pids):
            if tracer.poll() is not None or time.monotonic() > deadline:
                with open(summary + ".stderr") as f:
                    raise RuntimeError(f"strace did not attach to {server.name}: {f.read().strip()}")
            time.sleep(0.01)
        if is_ws:
            # No warm-up: every echo the server makes under the tracer is counted.
            res = ws_case_run(ctx, case, server, duration=duration, warmup=0)
            units = res["messages"]
        else:
            res = http_case_run(ctx, case, server, duration=duration)
            units = res["requests"]
    finally:
        if tracer.poll() is None:
            tracer.send_signal(signal.SIGINT)  # detaches and writes the summary
        try:
            tracer.wait(timeout=30)
        except subprocess.TimeoutExpired:
            tracer.kill()
            tracer.wait()
    calls = parse_strace_summary(summary)
    with open(ctx.raw_log, "a") as f:
        with open(summary) as g:
            f.write(f"$ {' '.join(cmd)}\n{g.read()}\n")
    if units == 0 or not calls:
        raise RuntimeError(f"no {'messages' if is_ws else 'requests'} or no calls counted for {server.name}")
    return {"units": units, "calls": calls, "total": sum(calls.values()) / units, "rate": res["rate"],
            "errors": res["errors"], "steal": res["steal"]}


def main_calls(run, limit=6):
    """The most frequent calls per unit, most frequent first: 'writev 1.00, read 1.00, ...'."""
    top = sorted(run["calls"].items(), key=lambda item: -item[1])[:limit]
    return ", ".join(f"{name} {count / run['units']:.2f}" for name, count in top
                     if count / run["units"] >= 0.005)


# ---------------------------------------------------------------------------------------------
# Fixture and sanity


def http_get(port, path, headers="Connection: Keep-Alive\r\n", timeout=5.0):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n{headers}\r\n".encode())
        return read_response(s)


def read_response(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed before the response head")
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
    length = int(m.group(1)) if m else 0
    while len(body) < length:
        chunk = s.recv(max(65536, length - len(body)))
        if not chunk:
            raise RuntimeError("connection closed inside the body")
        body += chunk
    return head, body


def nginx_string(page):
    text = page.decode()
    if "$" in text:
        raise RuntimeError("the site page holds a '$', which an nginx string cannot carry as is")
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def prepare_www(work, big_bytes):
    www = os.path.join(work, "www")
    os.makedirs(www)
    rnd = open("/dev/urandom", "rb")
    for name, size in FILES.items():
        with open(os.path.join(www, name), "wb") as f:
            f.write(rnd.read(size))
    rnd.close()
    # Sparse, as truncate -s makes it: no disk, and reads of it cost no more than a copy.
    with open(os.path.join(www, BIG_FILE), "wb") as f:
        f.truncate(big_bytes)
    return www


def check_servers(ctx, servers):
    """Every server must give the same bodies: the site page at "/" and each file byte for byte."""
    expected = {"/": ctx.page}
    for name in FILES:
        with open(os.path.join(ctx.www, name), "rb") as f:
            expected["/" + name] = f.read()
    for server in servers:
        if server.name == BEAST:
            continue
        for path, body in expected.items():
            _, got = http_get(server.port, path)
            if got != body:
                raise RuntimeError(f"{server.name} serves {len(got)} other bytes at {path}")


# The request ws_load upgrades with: its key is fixed, so the 101 answer is always the same bytes.
WS_UPGRADE = (b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
# A target no server has, for the answer to any other.
MISSING_PATH = "/no-such-file"


def raw_answer(port, path, connection):
    """A server's whole answer, head and body, to one GET with this Connection header."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: {connection}\r\n\r\n".encode())
        head, body = read_response(s)
    return head + b"\r\n\r\n" + body


def ws_exchange(port, sizes):
    """A server's 101 answer to ws_load's upgrade, then its echo of one masked text frame of each
    size, as bytes."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(WS_UPGRADE)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                raise RuntimeError("connection closed before the upgrade's answer")
            data += chunk
        head, rest = data.split(b"\r\n\r\n", 1)
        got = [head + b"\r\n\r\n"]
        for size in sizes:
            payload = bytes(97 + (i * 7 + size) % 26 for i in range(size))
            key = os.urandom(4)
            length = bytes([0x80 | size]) if size < 126 else bytes([0x80 | 126]) + size.to_bytes(2, "big")
            s.sendall(b"\x81" + length + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload)))
            want = 1 + len(length) + size
            while len(rest) < want:
                chunk = s.recv(65536)
                if not chunk:
                    raise RuntimeError(f"connection closed before the echo of {size} bytes")
                rest += chunk
            got.append(rest[:want])
            rest = rest[want:]
    return got


def answer_paths():
    return ["/"] + ["/" + name for name in FILES] + [MISSING_PATH]


def capture_answers(ctx, ours):
    """Writes our server's own answers into a directory for the ceilings (bench/loops/ceiling.h):
    keep-alive and Close for the page, the files and a missing file (the answer to any other
    target), and the 101 answer to ws_load's upgrade. Returns the directory."""
    where = os.path.join(ctx.run_dir, "answers")
    os.makedirs(where)
    index = []
    for i, path in enumerate(answer_paths()):
        for kind, connection in (("keep", "Keep-Alive"), ("close", "close")):
            with open(os.path.join(where, f"{kind}-{i}"), "wb") as f:
                f.write(raw_answer(ours.port, path, connection))
        index.append(f"{'*' if path == MISSING_PATH else path} keep-{i} close-{i}")
    with open(os.path.join(where, "upgrade"), "wb") as f:
        f.write(ws_exchange(ours.port, [])[0])
    index.append("upgrade upgrade")
    with open(os.path.join(where, "index"), "w") as f:
        f.write("\n".join(index) + "\n")
    return where


def check_ceilings(ctx, servers):
    """Every ceiling must give our server's bytes exactly: each answer, kept and closed, the 101
    answer and the echoes of the sizes the ceilings run."""
    sizes = sorted({c["size"] for c in WS_CASES if c["size"] <= CEILING_FRAME_LIMIT})
    ours = servers[OURS]
    for name in ctx.ceilings:
        for path in answer_paths():
            for connection in ("Keep-Alive", "close"):
                if raw_answer(servers[name].port, path, connection) != raw_answer(ours.port, path, connection):
                    raise RuntimeError(f"{name} answers {path} (Connection: {connection}) with other bytes than ours")
        if ws_exchange(servers[name].port, sizes) != ws_exchange(ours.port, sizes):
            raise RuntimeError(f"{name} upgrades or echoes with other bytes than ours")


# ---------------------------------------------------------------------------------------------
# Memory per idle keep-alive connection


def hold_idle_connections(port, count):
    conns = []
    try:
        for _ in range(count):
            s = socket.socket()
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            s.settimeout(10)
            s.connect(("127.0.0.1", port))
            conns.append(s)
        request = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Keep-Alive\r\n\r\n"
        for s in conns:
            s.sendall(request)
        for s in conns:
            read_response(s)
    except Exception:
        for s in conns:
            s.close()
        raise
    return conns


def memory_run(ctx, name):
    server = Server(name, ctx).start()
    steal = StealMeter()
    try:
        http_get(server.port, "/")
        time.sleep(0.5)
        before = server.rss_kib()
        conns = hold_idle_connections(server.port, IDLE_CONNECTIONS)
        time.sleep(1.0)
        after = server.rss_kib()
        # Still open: a server that dropped idle connections would not count.
        alive = 0
        for s in conns:
            s.setblocking(False)
            try:
                alive += 1 if s.recv(1) != b"" else 0
            except BlockingIOError:
                alive += 1
            s.close()
        return {"before_kib": before, "after_kib": after, "alive": alive,
                "per_conn_bytes": (after - before) * 1024 / IDLE_CONNECTIONS, "steal": steal.share()}
    finally:
        server.stop()


# ---------------------------------------------------------------------------------------------
# Big downloads that are never read


BIG_FILE = "huge.bin"
BIG_CONNECTIONS = 100
# A server past this RSS growth is killed and its row marked over limit: a server that reads a
# whole 1 GiB file per request would otherwise take 100 GiB here.
RSS_GUARD_KIB = 2 * 1024 * 1024
# The backstop if the watch were too slow: a private writable mapping past this fails. It leaves
# file mappings alone, so a server that maps the file is not cut short by it, and is well above
# the guard, so a server that allocates whole files at once (4 workers, 1 GiB each) is stopped
# by the watch with its RSS shown rather than dying of a failed allocation.
DATA_LIMIT_BYTES = 6 * 1024 ** 3


def bigfile_run(ctx, name, settle_min, settle_max):
    """100 connections each ask once for the big file and then never read. Returns the RSS
    growth over the server's start once it stops growing (no more than 1 MiB in the last
    second, after settle_min seconds), or the moment it passes the guard."""
    server = Server(name, ctx)
    # No core dump of a server that runs out of memory.
    server.prefix = ["prlimit", f"--data={DATA_LIMIT_BYTES}", "--core=0", "--"]
    server.start()
    steal = StealMeter()
    conns = []
    try:
        http_get(server.port, "/")
        time.sleep(0.5)
        before = server.rss_kib()
        request = f"GET /{BIG_FILE} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Keep-Alive\r\n\r\n".encode()
        t0 = time.monotonic()
        samples = []  # (seconds since the first request, RSS KiB)
        outcome = "settled"
        exits = []

        def watch():
            rss = server.rss_kib()
            samples.append((time.monotonic() - t0, rss))
            if rss - before > RSS_GUARD_KIB:
                server.kill()
                return "over limit"
            if server.proc.poll() is not None:
                exits.append(server.proc.returncode)
                server.proc = None
                return "exited"
            return None

        for _ in range(BIG_CONNECTIONS):
            s = socket.create_connection(("127.0.0.1", server.port), timeout=10)
            s.sendall(request)
            conns.append(s)
            stopped = watch()
            if stopped:
                outcome = stopped
                break
        while outcome == "settled":
            time.sleep(0.01)
            stopped = watch()
            if stopped:
                outcome = stopped
                break
            now, rss = samples[-1]
            if now >= settle_min:
                second_ago = next(r for t, r in reversed(samples) if t <= now - 1.0)
                if rss - second_ago < 1024:
                    break
            if now >= settle_max:
                outcome = "still growing"
                break
        # Peeked, not read: whether each client has the start of its response, and is open.
        started = open_count = 0
        for s in conns:
            try:
                got = s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT)
                started += 1 if got else 0
                open_count += 1 if got else 0
            except BlockingIOError:
                open_count += 1
            except OSError:
                pass
        peak = max(r for _, r in samples)
        why = ""
        if exits:
            with open(f"{ctx.run_dir}/{name}.stderr", errors="replace") as f:
                last = [line.strip() for line in f if line.strip()][-1:]
            why = f"status {exits[0]}" + (f": {last[0][:120]}" if last else "")
        return {"why": why, "before_kib": before, "after_kib": samples[-1][1], "growth_kib": samples[-1][1] - before,
                "peak_growth_kib": peak - before, "seconds": samples[-1][0], "outcome": outcome,
                "connections": len(conns), "started": started, "open": open_count, "steal": steal.share()}
    finally:
        for s in conns:
            s.close()
        server.stop()


# ---------------------------------------------------------------------------------------------
# A flood of huge request heads


FLOOD_HEADERS = 13_000
FLOOD_CLIENTS = 8
PROBE_REQUESTS = 2_000
# Per flood client, besides its deadline: a server that refuses at once is asked this often at most.
FLOOD_MAX_REQUESTS = 200_000
PLAIN_GET = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Keep-Alive\r\n\r\n"


def flood_request():
    """13,000 distinct header names of 3 characters with empty values, 6 bytes a line: 78 KB,
    under the 80 KiB the server allows a head."""
    digits = "0123456789abcdefghijklmnopqrstuvwxyz"
    lines = (f"{digits[i // 1296]}{digits[i // 36 % 36]}{digits[i % 36]}:\r\n" for i in range(FLOOD_HEADERS))
    return ("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Keep-Alive\r\n" + "".join(lines) + "\r\n").encode()


def status_of(head):
    m = re.match(rb"HTTP/1\.[01] (\d{3})", head)
    return int(m.group(1)) if m else 0


def flood_client(port, request, cores, stop, deadline, results):
    """One flooding client, in a process of its own: sends the huge head on its connection again
    and again, and opens another whenever the server closes it."""
    os.sched_setaffinity(0, cores)
    statuses, closed, times = {}, 0, []
    s = None
    for _ in range(FLOOD_MAX_REQUESTS):
        if stop.is_set() or time.monotonic() >= deadline:
            break
        try:
            if s is None:
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
            t0 = time.perf_counter()
            try:
                s.sendall(request)
            except OSError:
                pass  # refused part way: the answer may be waiting all the same
            head, _ = read_response(s)
            times.append(time.perf_counter() - t0)
            statuses[status_of(head)] = statuses.get(status_of(head), 0) + 1
            if re.search(rb"(?im)^connection:\s*close", head):
                s.close()
                s = None
                closed += 1
        except (OSError, RuntimeError):
            closed += 1
            if s is not None:
                s.close()
            s = None
            time.sleep(0.001)
    if s is not None:
        s.close()
    results.put({"statuses": statuses, "closed": closed, "times": times})


def probe_latency(port, count, limit, cores, results):
    """Plain keep-alive GET / one after the other on one connection: each one's round trip."""
    os.sched_setaffinity(0, cores)
    times, failed = [], 0
    deadline = time.monotonic() + limit
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            while len(times) < count and time.monotonic() < deadline:
                t0 = time.perf_counter()
                s.sendall(PLAIN_GET)
                read_response(s)
                times.append(time.perf_counter() - t0)
    except (OSError, RuntimeError):
        failed = 1
    results.put({"times": times, "failed": failed})


def percentile_ms(times, q):
    if not times:
        return None
    ordered = sorted(times)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))] * 1000


def headerflood_run(ctx, server, alone_tries, probe_limit):
    """How one server answers a single huge head alone, and what 8 clients sending such heads in
    a loop do to the latency of a plain client next to them."""
    steal = StealMeter()
    request = flood_request()
    alone, alone_statuses = [], {}
    for _ in range(alone_tries):
        with socket.create_connection(("127.0.0.1", server.port), timeout=30) as s:
            t0 = time.perf_counter()
            try:
                s.sendall(request)
                head, _ = read_response(s)
                code = status_of(head)
            except (OSError, RuntimeError):
                code = "closed"  # no answer: the connection was closed or reset
            alone.append(time.perf_counter() - t0)
            alone_statuses[code] = alone_statuses.get(code, 0) + 1
    # Processes, not threads: the probe's timings must not wait on the floods for Python's lock.
    mp = multiprocessing.get_context("fork")

    def probed():
        results = mp.Queue()
        probe = mp.Process(target=probe_latency, args=(server.port, PROBE_REQUESTS, probe_limit, ctx.load_cores, results))
        probe.start()
        try:
            return results.get(timeout=probe_limit + 30)
        finally:
            probe.join(timeout=5)
            if probe.is_alive():
                probe.kill()
                probe.join()

    quiet = probed()
    stop, flood_results = mp.Event(), mp.Queue()
    # Bounded even if the stop were never given.
    deadline = time.monotonic() + probe_limit + 30
    floods = [mp.Process(target=flood_client, args=(server.port, request, ctx.load_cores, stop, deadline, flood_results))
              for _ in range(FLOOD_CLIENTS)]
    for p in floods:
        p.start()
    try:
        time.sleep(0.5)  # every flood client has its first head in flight
        flooded = probed()
    finally:
        stop.set()
        flood = []
        try:
            for _ in floods:
                flood.append(flood_results.get(timeout=40))
        except Exception:
            log(f"a flood client of {server.name} did not report")
        for p in floods:
            p.join(timeout=5)
            if p.is_alive():
                p.kill()
                p.join()
    statuses = {}
    for f in flood:
        for code, n in f["statuses"].items():
            statuses[code] = statuses.get(code, 0) + n
    return {"alone_ms": statistics.median(alone) * 1000, "alone_statuses": alone_statuses,
            "quiet_p50": percentile_ms(quiet["times"], 0.5), "quiet_p99": percentile_ms(quiet["times"], 0.99),
            "flood_p50": percentile_ms(flooded["times"], 0.5), "flood_p99": percentile_ms(flooded["times"], 0.99),
            "probed": len(flooded["times"]), "probe_failed": quiet["failed"] + flooded["failed"],
            "flood_statuses": statuses, "flood_closed": sum(f["closed"] for f in flood),
            "flood_median_ms": percentile_ms([t for f in flood for t in f["times"]], 0.5), "steal": steal.share()}


# ---------------------------------------------------------------------------------------------
# Start-up with many files


def make_tree(root, count):
    www = os.path.join(root, "www")
    made = 0
    for a in range(100):
        for b in range(10):
            d = os.path.join(www, f"d{a:02d}", f"e{b}")
            os.makedirs(d)
            for c in range(count // 1000):
                fd = os.open(os.path.join(d, f"f{c:03d}.txt"), os.O_WRONLY | os.O_CREAT, 0o644)
                os.write(fd, b"x")
                os.close(fd)
                made += 1
    return made


def startup_run(ctx, root, rounds):
    pin = ctx.pin(ctx.server_cores)
    subprocess.run(pin + ["find", "www", "-type", "f"], cwd=root, stdout=subprocess.DEVNULL, check=True)  # warm the caches
    finds, ours = [], []
    steal = StealMeter()
    for _ in range(rounds):
        t0 = time.perf_counter()
        subprocess.run(pin + ["find", "www", "-type", "f"], cwd=root, stdout=subprocess.DEVNULL, check=True)
        finds.append(time.perf_counter() - t0)
        server = Server(OURS, ctx)
        t0 = time.perf_counter()
        server.start(cwd=root)
        ours.append(time.perf_counter() - t0)
        server.stop()
    return statistics.median(finds), statistics.median(ours), steal.share()


# ---------------------------------------------------------------------------------------------
# Report


def fmt_rate(rate):
    return f"{rate / 1000:.1f}k" if rate >= 1000 else f"{rate:.0f}"


def fmt_ms(ms):
    if ms is None:
        return "-"
    return f"{ms * 1000:.0f}us" if ms < 1 else f"{ms:.2f}ms"


def fmt_steal(share):
    return f"{share * 100:.1f}%"


def fmt_size(mib):
    return f"{mib // 1024} GiB" if mib % 1024 == 0 else f"{mib} MiB"


def fmt_growth(run):
    growth = f"{run['growth_kib'] / 1024:.1f} MiB"
    if run["outcome"] == "over limit":
        return f"over limit (past {RSS_GUARD_KIB // 1024} MiB, stopped)"
    if run["outcome"] == "exited":
        return f"exited at {run['peak_growth_kib'] / 1024:.0f} MiB growth ({run['why']})"
    if run["outcome"] == "still growing":
        return f"{growth}, still growing"
    return growth


def fmt_statuses(statuses):
    return ", ".join(f"{n} x {code}" for code, n in sorted(statuses.items(), key=lambda item: str(item[0])))


def refusal(runs):
    """'close 1009 on 64 connections' when a WebSocket server echoed nothing and closed instead."""
    if any(r.get("messages", 1) for r in runs):
        return None
    closes = {}
    for r in runs:
        for status, count in r.get("closes", {}).items():
            closes[status] = max(closes.get(status, 0), count)
    if not closes:
        return None
    return ", ".join(f"close {status} on {count} connections" for status, count in sorted(closes.items()))


def median_or_none(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def machine_description(ctx):
    model = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return (f"{os.cpu_count()} cores ({model}), kernel {platform.release()}; "
            + (f"server pinned to cores {ctx.cores_text(ctx.server_cores)}, load to {ctx.cores_text(ctx.load_cores)}"
               if ctx.server_cores else "no pinning (fewer than 8 cores): server and load share the machine"))


def write_chart(ctx, rows, path):
    data = os.path.join(ctx.run_dir, "ratios.dat")
    with open(data, "w") as f:
        f.write("# case orvane h2o\n")
        for label, ours, h2o in rows:
            f.write(f"\"{label}\" {ours:.3f} {h2o if h2o is not None else '-'}\n")
    script = f"""
set terminal pngcairo size 1200,560 noenhanced font 'sans,10'
set output '{path}'
set title 'Throughput relative to nginx (WebSocket: to Boost.Beast); median of per-round ratios'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set datafile missing '-'
set key top left
set ylabel 'ratio'
set yrange [0:*]
set grid ytics
set xtics rotate by 30 right scale 0
set bmargin 9
set arrow from graph 0, first 1 to graph 1, first 1 nohead dt 2 lw 2 lc rgb '#444444' front
plot '{data}' using 2:xtic(1) title 'orvane' lc rgb '#2a7ab9', '' using 3 title 'h2o' lc rgb '#e0902c', \
     '' using ($0-1./6):2:(sprintf('%.2f', $2)) with labels offset 0,0.6 font ',8' notitle, \
     '' using ($0+1./6):3:(sprintf('%.2f', $3)) with labels offset 0,0.6 font ',8' notitle
"""
    result = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True)
    if result.returncode != 0:
        # pngcairo may be missing from a gnuplot build; the plain png terminal always is there.
        script = script.replace("pngcairo size 1200,560 noenhanced font 'sans,10'", "png size 1200,560")
        result = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True)
    if result.returncode != 0:
        log(f"gnuplot failed: {result.stderr}")


# ---------------------------------------------------------------------------------------------


class Context:
    pass


def place_cores(ctx):
    """Servers on the first cores, the load on the next 8, strace on what is left; no pinning on a
    machine of fewer than 8 cores."""
    ncpu = os.cpu_count()
    if ncpu >= 8 and shutil.which("taskset"):
        ctx.server_cores = list(range(SERVER_CORES))
        ctx.load_cores = list(range(SERVER_CORES, SERVER_CORES + min(2 * SERVER_CORES, ncpu - SERVER_CORES)))
        ctx.spare_cores = list(range(ctx.load_cores[-1] + 1, ncpu))
    else:
        ctx.server_cores = []
        ctx.load_cores = list(range(ncpu))
        ctx.spare_cores = []
    ctx.cores_text = lambda cores: f"{cores[0]}-{cores[-1]}" if len(cores) > 1 else str(cores[0])
    ctx.pin = lambda cores: ["taskset", "-c", ctx.cores_text(cores)] if cores else []


def prepare_machine():
    """The namespace run.sh enters, and descriptors for 10,000 idle connections and the rest."""
    machine.setup_namespace("ORVANE_BENCH_NETNS")
    machine.raise_descriptor_limit(200_000)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--orvane", required=True)
    parser.add_argument("--tools", required=True)
    parser.add_argument("--bench-dir", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--rounds", type=int)
    parser.add_argument("--duration", type=float)
    parser.add_argument("--profile", nargs="?", const="ka64,pipe16,close,f4k,ws32x16",
                        help="after the rounds, profile our server with perf under these cases "
                             "(default ka64,pipe16,close,f4k,ws32x16); writes out/profile-KEY.txt")
    parser.add_argument("--only", help="comma-separated case keys (ka64,pipe16,...,memory,syscalls,bigfile,"
                                       "headerflood,startup,boardget,boardpost,boardwait; board for the last three)")
    parser.add_argument("--bigfile-mib", type=int, default=1024,
                        help="size of the sparse file the never-read downloads ask for (default 1024)")
    args = parser.parse_args()

    prepare_machine()
    ctx = Context()
    ctx.orvane = os.path.abspath(args.orvane)
    ctx.ws_load = os.path.join(args.tools, "ws_load")
    ctx.beast = os.path.join(args.tools, "beast_echo")
    ctx.board = os.path.join(args.tools, "example-board", "board")
    ctx.board_www = os.path.abspath(os.path.join(args.bench_dir, os.pardir, "examples", "board", "www"))
    ctx.board_peers = {HTTPLIB: os.path.join(args.tools, "board", "httplib_board"),
                       RESTINIO: os.path.join(args.tools, "board", "restinio_board")}
    # The io_uring ceiling is built only where liburing is installed.
    ctx.ceilings = {name: path for name, path in ((CEILING_EPOLL, os.path.join(args.tools, "ceiling_epoll")),
                                                  (CEILING_URING, os.path.join(args.tools, "ceiling_uring")))
                    if os.path.exists(path)}
    sizes_probe = os.path.join(args.tools, "conn_sizes")
    ctx.rounds = args.rounds or (1 if args.quick else 3)
    ctx.duration = args.duration or (2 if args.quick else 8)
    ctx.ws_warmup = 0.5 if args.quick else 1
    only = set(args.only.split(",")) if args.only else None
    if only is not None and "board" in only:
        only |= {"boardget", "boardpost", "boardwait"}
    wanted = lambda key: only is None or key in only

    place_cores(ctx)

    ctx.work = tempfile.mkdtemp(prefix="orvane-bench-")
    ctx.run_dir = os.path.join(ctx.work, "run")
    os.makedirs(ctx.run_dir)
    ctx.www = prepare_www(ctx.work, args.bigfile_mib * 1024 * 1024)
    ctx.pipeline_lua = os.path.join(args.bench_dir, "pipeline.lua")
    os.makedirs(args.out, exist_ok=True)
    for stale in os.listdir(args.out):
        if stale.startswith("profile-"):
            os.remove(os.path.join(args.out, stale))
    ctx.raw_log = os.path.join(args.out, "raw.log")
    open(ctx.raw_log, "w").close()
    log(f"work directory {ctx.work}; {machine_description(ctx)}")

    started = []
    try:
        ours = Server(OURS, ctx).start()
        started.append(ours)
        _, ctx.page = http_get(ours.port, "/")
        with open(os.path.join(ctx.www, "index.html"), "wb") as f:
            f.write(ctx.page)
        for name, port in ((NGINX, PORTS[NGINX]), (H2O, PORTS[H2O])):
            with open(os.path.join(args.bench_dir, f"{name}.conf.in")) as f:
                text = f.read()
            text = text.replace("@PAGE@", nginx_string(ctx.page))
            text = text.replace("@RUN@", ctx.run_dir).replace("@WWW@", ctx.www).replace("@PORT@", str(port))
            with open(os.path.join(ctx.run_dir, f"{name}.conf"), "w") as f:
                f.write(text)
        servers = {OURS: ours}
        for name in (NGINX, H2O, BEAST):
            servers[name] = Server(name, ctx).start()
            started.append(servers[name])
        ctx.answers = capture_answers(ctx, ours)
        for name in list(ctx.ceilings):
            try:
                servers[name] = Server(name, ctx).start()
                started.append(servers[name])
            except RuntimeError as error:
                # io_uring refused here (a sandbox, an old kernel): the row goes without it.
                log(f"{name} does not start here ({error}); see {ctx.run_dir}/{name}.stderr")
                del ctx.ceilings[name]
        check_servers(ctx, servers.values())
        check_ceilings(ctx, servers)
        log(f"all servers answer the same bytes; page {len(ctx.page)} bytes; ceilings "
            f"{', '.join(ctx.ceilings) or 'none'} answer ours exactly")

        board_cases = [c for c in board_rows.cases(ctx) if only is None or c["key"] in only]
        board_reasons, listing_bytes = {}, 0
        if board_cases:
            for name in board_rows.NAMES:
                servers[name] = Server(name, ctx).start()
                started.append(servers[name])
            board_reasons = board_rows.check(servers)
            listing_bytes = board_rows.prefill(servers)
            log(f"the board and its peers give the same answers (reason phrases apart: {board_reasons}); "
                f"{board_rows.PREFILL} messages stored in each, a listing of {listing_bytes} bytes")

        cases = [c for c in HTTP_CASES + WS_CASES if only is None or c["key"] in only] + board_cases
        results = {}  # (case key, server) -> list of per-round results
        for r in range(ctx.rounds):
            previous = None
            for case in cases:
                names = case_servers(case, ctx)
                # The order turns by one each round: no server always meets the calmest moment
                # of the machine.
                shift = r % len(names)
                order = names[shift:] + names[:shift]
                if case.get("mode") in NEW_CONNECTION_MODES and (previous or {}).get("mode") not in NEW_CONNECTION_MODES:
                    fill_time_wait(ctx, servers[order[0]])
                previous = case
                # A case that asks for it is measured again, servers in the same order, while the
                # hypervisor or other work bent one of its runs; the least bent attempt is kept.
                attempts = []
                for attempt in range(1 + case.get("again", 0)):
                    runs = {}
                    for name in order:
                        res = case_runner(case)(ctx, case, servers[name])
                        runs[name] = res
                        log(f"round {r + 1}/{ctx.rounds} {case['name']:<30} {name:<7} {fmt_rate(res['rate']):>8}/s "
                            f"p99 {fmt_ms(res['p99_ms'])} cpu srv {res['server_cpu']:.2f} load {res['load_cpu']:.2f} "
                            f"err {res['errors']} steal {fmt_steal(res['steal'])} others {res.get('others', 0):.0%}"
                            + (f" (again {attempt})" if attempt else ""))
                    attempts.append(runs)
                    if not any(bent(res) for res in runs.values()):
                        break
                kept = min(attempts, key=lambda runs: max(max(res["steal"], res.get("others", 0.0))
                                                          for res in runs.values()))
                for name in order:
                    results.setdefault((case["key"], name), []).append(kept[name])
        if args.profile:
            profile_cases(ctx, args, [c for c in cases if c["key"] in args.profile.split(",")], servers)

        # A failure from here on costs its own section, not the rounds already measured.
        syscalls = {}  # (case key, server) -> one traced run
        if wanted("syscalls"):
            if not shutil.which("strace"):
                log("strace is not installed: no system call counts")
            else:
                for case in [c for c in HTTP_CASES + WS_CASES if c["key"] in SYSCALL_CASES]:
                    for name in case_servers(case, ctx):
                        try:
                            res = syscall_run(ctx, case, servers[name], min(SYSCALL_SECONDS, ctx.duration))
                        except (RuntimeError, OSError, subprocess.SubprocessError) as error:
                            log(f"system calls of {name} under {case['name']} not counted: {error}")
                            continue
                        syscalls[(case["key"], name)] = res
                        log(f"syscalls {case['name']:<30} {name:<7} {res['total']:.2f} per "
                            f"{'message' if 'size' in case else 'request'} ({main_calls(res)}; {res['units']} traced) "
                            f"steal {fmt_steal(res['steal'])}")
        flood = {}
        if wanted("headerflood"):
            for name in (OURS, NGINX, H2O):
                try:
                    res = headerflood_run(ctx, servers[name], 3 if args.quick else 5, 5 if args.quick else 15)
                except (RuntimeError, OSError) as error:
                    log(f"header flood on {name} failed: {error}")
                    continue
                flood[name] = res
                log(f"header flood {name:<7} one alone {res['alone_ms']:.0f} ms {res['alone_statuses']}; GET / p99 "
                    f"{fmt_ms(res['quiet_p99'])} -> {fmt_ms(res['flood_p99'])} flooded ({res['probed']} requests); "
                    f"flood answers {res['flood_statuses']}, closed {res['flood_closed']}; steal {fmt_steal(res['steal'])}")
        for server in reversed(started):
            server.stop()
        started.clear()

        memory = {}
        if wanted("memory"):
            try:
                for r in range(ctx.rounds):
                    for name in (OURS, NGINX, H2O):
                        res = memory_run(ctx, name)
                        memory.setdefault(name, []).append(res)
                        log(f"memory round {r + 1}: {name:<7} {res['per_conn_bytes']:.0f} B per idle connection "
                            f"({res['before_kib']} -> {res['after_kib']} KiB, {res['alive']} still open) "
                            f"steal {fmt_steal(res['steal'])}")
            except (RuntimeError, OSError) as error:
                log(f"memory measurement failed: {error}")
                memory = {name: runs for name, runs in memory.items() if len(runs) == len(memory[OURS])}
        bigfile = {}
        if wanted("bigfile"):
            for name in (OURS, NGINX, H2O):
                try:
                    res = bigfile_run(ctx, name, 2 if args.quick else 3, 8 if args.quick else 15)
                except (RuntimeError, OSError) as error:
                    log(f"never-read downloads on {name} failed: {error}")
                    continue
                bigfile[name] = res
                log(f"never-read downloads {name:<7} {res['outcome']}: RSS {res['before_kib']} -> {res['after_kib']} KiB "
                    f"after {res['seconds']:.1f} s (peak growth {res['peak_growth_kib'] / 1024:.0f} MiB), "
                    f"{res['started']}/{res['connections']} answers started, steal {fmt_steal(res['steal'])}")
        waits = None
        if wanted("boardwait"):
            try:
                waits = board_rows.wait_run(ctx, 2 if args.quick else 5)
                log(f"long polls: {board_rows.WAITERS} waiting, {waits['per_waiter_kib']:.2f} KiB each "
                    f"({waits['wait_alone_kib']:.2f} beyond the connection; RSS {waits['before_kib']} -> "
                    f"{waits['kept_kib']} -> {waits['waiting_kib']} KiB); plain listing p99 "
                    f"{fmt_ms(waits['quiet']['p99_ms'])} -> {fmt_ms(waits['beside']['p99_ms'])} beside them; "
                    f"{waits['right']}/{board_rows.WAITERS} answered right in {waits['answered_s'] * 1000:.0f} ms, "
                    f"{waits['early']} early; steal {fmt_steal(waits['steal'])} others {waits['others']:.0%}")
            except (RuntimeError, OSError, subprocess.SubprocessError) as error:
                log(f"long-poll measurement failed: {error}")
        startup = None
        if wanted("startup"):
            try:
                tree = os.path.join(ctx.work, "startup")
                t0 = time.monotonic()
                made = make_tree(tree, STARTUP_FILES)
                log(f"made {made} files in {time.monotonic() - t0:.1f}s")
                startup = startup_run(ctx, tree, 3)
                log(f"start-up: find {startup[0] * 1000:.0f} ms, orvane ready in {startup[1] * 1000:.0f} ms")
            except (RuntimeError, OSError, subprocess.SubprocessError) as error:
                log(f"start-up measurement failed: {error}")
        sizes = json.loads(subprocess.run([sizes_probe], capture_output=True, text=True, check=True).stdout)
        board = {"cases": board_cases, "reasons": board_reasons, "listing_bytes": listing_bytes, "wait": waits}
        report(ctx, args, cases, results, memory, startup, sizes, syscalls, bigfile, flood, board)
    finally:
        for server in reversed(started):
            server.stop()
        shutil.rmtree(ctx.work, ignore_errors=True)


def report(ctx, args, cases, results, memory, startup, sizes, syscalls, bigfile, flood, board):
    lines = []
    out = lines.append
    out(f"# orvane benchmark ({'quick' if args.quick else 'full'})")
    out("")
    out(f"Machine: {machine_description(ctx)}. {ctx.rounds} round(s) of {ctx.duration:g} s per case; "
        f"{WORKERS} workers or threads per server; figures are medians over the rounds, ratios are "
        f"medians of the ratios within each round.")
    out("")
    out("| case | server | figure | p50 | p99 | errors | server CPU | load CPU | ratio | ours / epoll ceiling | "
        "ours / io_uring ceiling | steal |")
    out("| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    ratio_rows = []
    summary = {}
    saturated = []
    stolen = []  # rows whose runs the hypervisor bent
    crowded = []  # rows whose runs shared the server's cores with other work
    rows_seen = set()
    worst_steal = [0.0, ""]

    def steal_cell(row, runs):
        worst = max((r["steal"] for r in runs), default=0.0)
        rows_seen.add(row)
        if worst > worst_steal[0]:
            worst_steal[:] = [worst, row]
        cell = fmt_steal(worst)
        if worst > STEAL_MARK:
            if row not in stolen:
                stolen.append(row)
            cell = f"**{fmt_steal(worst)}** (!)"
        others = max((r.get("others", 0.0) for r in runs), default=0.0)
        if others > OTHERS_MARK:
            crowded.append(row)
            cell += f" + others **{others:.0%}** (!)"
        return cell

    load_cap = len(ctx.load_cores)
    for case in cases:
        is_ws = "size" in case
        base = case_base(case)
        names = case_servers(case, ctx)
        unit = "msg/s" if is_ws else "req/s"
        base_runs = results[(case["key"], base)]
        for name in names:
            runs = results[(case["key"], name)]
            ratios = [run["rate"] / b["rate"] for run, b in zip(runs, base_runs) if b["rate"] > 0]
            ratio = median_or_none(ratios)
            rate = statistics.median(r["rate"] for r in runs)
            p50 = median_or_none([r["p50_ms"] for r in runs])
            p99 = median_or_none([r["p99_ms"] for r in runs])
            errors = sum(r["errors"] for r in runs)
            scpu = statistics.median(r["server_cpu"] for r in runs)
            lcpu = statistics.median(r["load_cpu"] for r in runs)
            summary[(case["key"], name)] = {"rate": rate, "p99": p99, "ratio": ratio, "errors": errors}
            flag = ""
            if lcpu >= 0.9 * load_cap:
                flag = " (load saturated)"
                saturated.append(f"{case['name']} / {name}")
            extra = ""
            if case.get("path", "").endswith(".bin"):
                extra = f" ({rate * FILES[case['path'][1:]] / 1e9:.1f} GB/s)"
            spread = f" ({min(ratios):.2f}-{max(ratios):.2f})" if len(ratios) > 1 and name != base else ""
            ratio_text = f"{ratio:.2f}{spread}" if ratio is not None else "-"
            steal = steal_cell(f"{case['name']} / {name}", runs)
            figure = f"{fmt_rate(rate)} {unit}{extra}"
            refused = refusal(runs)
            if refused:
                # The server ended every connection with a close frame instead of echoing.
                figure, ratio_text = f"refused ({refused})", "-"
                summary[(case["key"], name)]["refused"] = refused
            ceiling_cells = []
            for ceiling in CEILINGS:
                ceiling_runs = results.get((case["key"], ceiling)) if name == OURS and not refused else None
                if not ceiling_runs:
                    ceiling_cells.append("-")
                    continue
                shares = [run["rate"] / c["rate"] for run, c in zip(runs, ceiling_runs) if c["rate"] > 0]
                share = median_or_none(shares)
                summary[(case["key"], name)][ceiling] = share
                spread = f" ({min(shares):.2f}-{max(shares):.2f})" if len(shares) > 1 else ""
                ceiling_cells.append(f"{share:.2f}{spread}" if share is not None else "-")
            out(f"| {case['name']} | {name} | {figure} | {fmt_ms(p50)} | {fmt_ms(p99)} | {errors} | "
                f"{scpu:.2f} | {lcpu:.2f}{flag} | {ratio_text} | {' | '.join(ceiling_cells)} | {steal} |")
        if "servers" in case:
            continue  # the chart is of the stock rows, against nginx and Beast
        h2o_ratio = None if is_ws else summary[(case["key"], H2O)]["ratio"]
        ratio_rows.append((case["name"], summary[(case["key"], OURS)]["ratio"] or 0, h2o_ratio))
    by_key = {c["key"]: c for c in HTTP_CASES + WS_CASES}
    for (key, name), run in syscalls.items():
        unit = "message" if "size" in by_key[key] else "request"
        row = f"system calls per {unit}, {by_key[key]['name']}"
        steal = steal_cell(f"system calls, {by_key[key]['name']} / {name}", [run])
        out(f"| {row} | {name} | {run['total']:.2f} calls/{'msg' if unit == 'message' else 'req'} | - | - | {run['errors']} | - | - | - | "
            f"- | - | {steal} |")
    big_label = f"never-read downloads, {BIG_CONNECTIONS} x {fmt_size(args.bigfile_mib)}: RSS growth"
    for name, run in bigfile.items():
        out(f"| {big_label} | {name} | {fmt_growth(run)} | - | - | - | - | - | - | - | - | {steal_cell(f'never-read downloads / {name}', [run])} |")
    flood_label = f"GET / latency beside {FLOOD_CLIENTS} clients flooding {FLOOD_HEADERS}-header heads"
    alone_label = f"one head of {FLOOD_HEADERS} headers ({len(flood_request()) / 1000:.0f} KB) alone: time to answer"
    for name, run in flood.items():
        out(f"| {flood_label} | {name} | p99 {fmt_ms(run['flood_p99'])} (without flood {fmt_ms(run['quiet_p99'])}) | "
            f"{fmt_ms(run['flood_p50'])} | {fmt_ms(run['flood_p99'])} | {run['probe_failed']} | - | - | - | "
            f"- | - | {steal_cell(f'header flood / {name}', [run])} |")
    wait = board["wait"]
    if wait:
        label = f"{board_rows.WAITERS} waiting long polls: RSS per waiter, connection included"
        out(f"| {label} | {BOARD} | {wait['per_waiter_kib']:.2f} KiB ({wait['wait_alone_kib']:.2f} KiB beyond the "
            f"connection) | - | - | {board_rows.WAITERS - wait['right']} | - | - | - | - | - | {steal_cell('long polls', [wait])} |")
        label = f"GET {board_rows.PLAIN_PATH} beside {board_rows.WAITERS} waiting long polls"
        beside, quiet = wait["beside"], wait["quiet"]
        out(f"| {label} | {BOARD} | p99 {fmt_ms(beside['p99_ms'])} (without them {fmt_ms(quiet['p99_ms'])}) | "
            f"{fmt_ms(beside['p50_ms'])} | {fmt_ms(beside['p99_ms'])} | {beside['errors']} | "
            f"{beside['server_cpu']:.2f} | {beside['load_cpu']:.2f} | - | - | - | {steal_cell('long polls', [beside])} |")
    for name, run in flood.items():
        out(f"| {alone_label} | {name} | {run['alone_ms']:.1f} ms ({fmt_statuses(run['alone_statuses'])}) | - | - | - | "
            f"- | - | - | - | - | {steal_cell(f'header flood / {name}', [run])} |")
    out("")
    out(f"CPU columns are cores busy on average (server: all its processes and threads, out of "
        f"{len(ctx.server_cores) or os.cpu_count()}; load generator: wrk or ws_load, out of {load_cap}). "
        "Latency under pipelining is per batch of 16. With several rounds, the ratio's range over "
        "the rounds follows it in brackets. The ratios of the board's rows are against cpp-httplib.")
    out("")
    out(f"The ceilings ({', '.join(ctx.ceilings) or 'none built here'}) are bench/loops' own loops on epoll and "
        "on io_uring, 4 threads, answering every request with our server's own bytes from memory (files "
        "included) and echoing frames, and doing nothing else. Ours / ceiling is the median of the per-round "
        "ratios of our rate to the ceiling's (range in brackets): what is left of a loop that only answers. "
        "Our server runs on epoll, so its own ceiling is the epoll one; the io_uring one is what that back "
        "end allows.")
    out("")
    if saturated:
        out(f"**The load generator was the bottleneck** (its CPU at 90% or more of its {load_cap} cores) in: "
            + "; ".join(saturated) + ". Those ratios understate the faster server.")
    else:
        out(f"The load generator was not the bottleneck: its CPU stayed below 90% of its {load_cap} cores in every case.")
    out("")
    out("Steal is the share of the whole machine's ticks that the hypervisor took while the row ran "
        f"(/proc/stat, the worst of the row's runs); above {STEAL_MARK:.0%} it is marked (!). \"Others\" "
        "is how busy other processes kept the server's cores meanwhile (their busy ticks less the "
        f"server's own CPU time, the worst run), shown above {OTHERS_MARK:.0%}.")
    if crowded:
        out("")
        out(f"**Other work shared the server's cores** in {len(crowded)} row(s): " + "; ".join(crowded[:8])
            + ("; ..." if len(crowded) > 8 else "") + ". Measure those again on a quiet machine.")
    out("")

    goals = []

    def goal(text, value, ok):
        goals.append((text, value, ok))

    def ratio_of(key, name=OURS, versus=None):
        if (key, name) not in summary:
            return None
        if versus is None:
            return summary[(key, name)]["ratio"]
        mine = [r["rate"] for r in results[(key, name)]]
        theirs = [r["rate"] for r in results[(key, versus)]]
        return median_or_none([a / b for a, b in zip(mine, theirs) if b > 0])

    def check_ratio(text, key, threshold, versus=None):
        value = ratio_of(key, versus=versus)
        if value is not None:
            goal(text, f"{value:.2f}x", value >= threshold)

    for key, label in (("ka64", "64"), ("ka256", "256")):
        check_ratio(f"/ keep-alive {label} conns >= 1.3x nginx", key, 1.3)
        check_ratio(f"/ keep-alive {label} conns >= 1.3x h2o", key, 1.3, versus=H2O)
    # What the keep-alive rows had before the work on new connections (issue 18): no loss.
    check_ratio("/ keep-alive 64 conns keeps >= 1.19x nginx", "ka64", 1.19)
    check_ratio("/ keep-alive 256 conns keeps >= 1.09x nginx", "ka256", 1.09)
    for key in ("close", "close256", "closef4k", "closef4k256"):
        name = by_key[key]["name"]
        check_ratio(f"{name} >= 1.2x nginx", key, 1.2)
        check_ratio(f"{name} >= 1.2x h2o", key, 1.2, versus=H2O)
        if (key, OURS) in summary and (key, NGINX) in summary:
            ours_p99, nginx_p99 = summary[(key, OURS)]["p99"], summary[(key, NGINX)]["p99"]
            if ours_p99 is not None and nginx_p99 is not None:
                goal(f"{name}: p99 <= nginx's", f"{fmt_ms(ours_p99)} (nginx {fmt_ms(nginx_p99)})",
                     ours_p99 <= nginx_p99)
    check_ratio("16 pipelined >= 5x nginx", "pipe16", 5.0)
    # Static files kept fresh without a call per request (issue 19).
    check_ratio("4 KiB file >= 2x nginx", "f4k", 2.0)
    check_ratio("4 KiB file >= 1.3x h2o", "f4k", 1.3, versus=H2O)
    check_ratio("64 KiB file >= 1.5x nginx", "f64k", 1.5)
    check_ratio("64 KiB file >= 2x h2o", "f64k", 2.0, versus=H2O)
    check_ratio("1 MiB file >= 1.3x nginx", "f1m", 1.3)
    for key in ("ws32x1", "ws1000x1"):
        check_ratio(f"{key}: WS echo one in flight >= 1.2x Beast", key, 1.2)
    if (("ws64kx1", OURS)) in summary and summary[("ws64kx1", OURS)].get("refused"):
        goal("ws64kx1: WS echo of 64 KiB in one frame >= 1.2x Beast",
             f"refused ({summary[('ws64kx1', OURS)]['refused']})", False)
    else:
        check_ratio("ws64kx1: WS echo of 64 KiB in one frame >= 1.2x Beast", "ws64kx1", 1.2)
    for key in ("ws32x16", "ws1000x16"):
        check_ratio(f"{key}: WS echo 16 in flight >= 4x Beast", key, 4.0)
    for key, limit in (("ka64", 2.1), ("f4k", 2.1)):
        if (key, OURS) in syscalls:
            calls = syscalls[(key, OURS)]["total"]
            goal(f"{by_key[key]['name']}: <= {limit:g} system calls per request", f"{calls:.2f}", calls <= limit)
    if OURS in bigfile:
        run = bigfile[OURS]
        goal(f"{BIG_CONNECTIONS} never-read downloads of {fmt_size(args.bigfile_mib)}: RSS growth <= 32 MiB",
             fmt_growth(run), run["outcome"] == "settled" and run["growth_kib"] <= 32 * 1024)

    # Issue 37: the files at their ceiling, and every row near the ceiling of the loop ours runs on.
    for key in ("f4k", "f64k"):
        share = summary.get((key, OURS), {}).get(CEILING_EPOLL)
        if share is not None:
            goal(f"{by_key[key]['name']} >= 0.95 of the epoll ceiling", f"{share:.2f}", share >= 0.95)
    shares = [(summary[(c["key"], OURS)][CEILING_EPOLL], c["name"]) for c in cases
              if summary.get((c["key"], OURS), {}).get(CEILING_EPOLL) is not None]
    if shares:
        below = [f"{name} {share:.2f}" for share, name in sorted(shares) if share < 0.95]
        goal("every row >= 0.95 of the epoll ceiling",
             f"{len(shares) - len(below)} of {len(shares)} rows" + (f"; below: {', '.join(below)}" if below else ""),
             not below)
    board_rows.report(out, goal, steal_cell, board["cases"], results, board["reasons"], board["listing_bytes"],
                      board["wait"])
    if memory:
        out(f"## Memory per idle keep-alive connection ({IDLE_CONNECTIONS} connections, each after one request)")
        out("")
        out("| server | RSS before | RSS with connections | bytes per connection | still open | steal |")
        out("| --- | ---: | ---: | ---: | ---: | ---: |")
        for name, runs in memory.items():
            per = statistics.median(r["per_conn_bytes"] for r in runs)
            before = statistics.median(r["before_kib"] for r in runs)
            after = statistics.median(r["after_kib"] for r in runs)
            alive = min(r["alive"] for r in runs)
            out(f"| {name} | {before:.0f} KiB | {after:.0f} KiB | {per:.0f} B ({per / 1024:.2f} KiB) | {alive} | "
                f"{steal_cell(f'memory per idle connection / {name}', runs)} |")
            if name == OURS:
                goal("memory per idle keep-alive connection <= 1.0 KiB", f"{per / 1024:.2f} KiB", per <= 1024 and alive == IDLE_CONNECTIONS)
        out("")
        out("RSS is VmRSS summed over the server's processes (nginx: master and workers). Kernel socket "
            "memory is not in it, for any server.")
        out("")
        # An idle connection holds no receive buffer (it borrows its worker's for a pass and keeps
        # one only for unconsumed bytes), no send queue (given back once drained), no spare send
        # storage (that is per worker) and no WebSocket reader (made at an upgrade); its epoll
        # registration is kernel memory.
        parts = [
            ("TcpConnection, with its shared_ptr control block", sizes["TcpConnection"] + sizes["control_block"]),
            (f"HttpSession with its make_shared block (holds HTTPParser {sizes['HTTPParser']} B)",
             sizes["HttpSession"] + sizes["control_block"]),
            ("the loop's handle on the connection", sizes["loop_slot"]),
            ("the parser's field storage kept after the first request (one short head)", 64),
        ]
        malloc_overhead = 16 * len(parts)
        out("What one of our connections is made of, from sizeof (estimate):")
        out("")
        out("| part | bytes |")
        out("| --- | ---: |")
        for label, size in parts:
            out(f"| {label} | {size} |")
        out(f"| malloc headers and rounding (about 16 B for each of {len(parts)} blocks) | {malloc_overhead} |")
        total = sum(size for _, size in parts) + malloc_overhead
        out(f"| **total estimated** | **{total}** |")
        if OURS in memory:
            measured = statistics.median(r["per_conn_bytes"] for r in memory[OURS])
            out(f"| measured per connection (RSS delta) | {measured:.0f} |")
            out(f"| left unexplained: allocator slack across the 4 workers' arenas, page granularity | {measured - total:.0f} |")
        out("")
    if syscalls:
        out("## System calls per request (strace -f -c)")
        out("")
        out("| case | server | calls per request or message | main calls, per request or message | traced | "
            "rate under strace | steal |")
        out("| --- | --- | ---: | --- | ---: | ---: | ---: |")
        for (key, name), run in syscalls.items():
            steal = steal_cell(f"system calls, {by_key[key]['name']} / {name}", [run])
            out(f"| {by_key[key]['name']} | {name} | {run['total']:.2f} | {main_calls(run)} | {run['units']} | "
                f"{fmt_rate(run['rate'])}/s | {steal} |")
        out("")
        out(f"Each server under `strace -f -c`, attached to every process and thread (nginx: master and "
            f"workers) before a {min(SYSCALL_SECONDS, ctx.duration):g} s load run of 64 connections and "
            "detached after it; calls divided by the requests wrk or the echoes ws_load counted. strace "
            "slows every call, so a server finds more ready at each wait than it would unobserved: waits "
            "such as epoll_wait are lower bounds, and the rate is no throughput figure.")
        out("")
    if bigfile:
        out(f"## Big downloads never read ({BIG_CONNECTIONS} connections, one keep-alive GET each for a "
            f"{fmt_size(args.bigfile_mib)} sparse file)")
        out("")
        out("| server | RSS at start | RSS at the end | growth | peak growth | answers started | still open | "
            "seconds | outcome | steal |")
        out("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- | ---: |")
        for name, run in bigfile.items():
            out(f"| {name} | {run['before_kib'] / 1024:.1f} MiB | {run['after_kib'] / 1024:.1f} MiB | "
                f"{fmt_growth(run)} | {run['peak_growth_kib'] / 1024:.1f} MiB | {run['started']}/{run['connections']} | "
                f"{run['open']} | {run['seconds']:.1f} | {run['outcome']} | "
                f"{steal_cell(f'never-read downloads / {name}', [run])} |")
        out("")
        out(f"The clients never read; the end is when RSS grew less than 1 MiB in a second. A server "
            f"whose RSS grows past {RSS_GUARD_KIB // 1024} MiB is killed there and marked over limit, and "
            f"every server runs under `prlimit --data={DATA_LIMIT_BYTES // 1024 ** 3}G` besides, so the row "
            "cannot take the machine's memory. Answers started: clients with the first bytes of a "
            "response waiting (peeked, not read). Kernel socket buffers are in no server's RSS.")
        out("")
    if flood:
        out(f"## Header flood: {FLOOD_CLIENTS} clients each sending, in a loop on its own connection, a "
            f"head of {FLOOD_HEADERS} distinct header names ({len(flood_request())} bytes)")
        out("")
        out("| server | one such head alone: time to answer | answer | GET / p50 / p99 without flood | "
            "GET / p50 / p99 beside the flood | GET / done beside it | flood answers | flood answer time (median) | "
            "flood connections closed | steal |")
        out("| --- | ---: | --- | ---: | ---: | ---: | --- | ---: | ---: | ---: |")
        for name, run in flood.items():
            out(f"| {name} | {run['alone_ms']:.1f} ms | {fmt_statuses(run['alone_statuses'])} | "
                f"{fmt_ms(run['quiet_p50'])} / {fmt_ms(run['quiet_p99'])} | {fmt_ms(run['flood_p50'])} / "
                f"{fmt_ms(run['flood_p99'])} | {run['probed']} | {fmt_statuses(run['flood_statuses']) or '-'} | "
                f"{fmt_ms(run['flood_median_ms'])} | {run['flood_closed']} | {steal_cell(f'header flood / {name}', [run])} |")
        out("")
        out(f"Time alone: one head on a fresh connection, first byte sent to last byte of the answer, median "
            f"of {'3' if args.quick else '5'}. The plain client sends keep-alive `GET /` one after another on "
            f"its own connection, {PROBE_REQUESTS} of them or as many as fit in {5 if args.quick else 15} s. "
            "Statuses are the answers' codes; a server that refuses a head this large (nginx, h2o) closes "
            "the connection, and the flood client opens another.")
        out("")
    if startup:
        find_s, ours_s, startup_steal = startup
        out(f"## Start-up with {STARTUP_FILES} files under www/")
        out("")
        out(f"`find www -type f`: {find_s * 1000:.0f} ms; orvane from exec to accepting on its port: "
            f"{ours_s * 1000:.0f} ms ({ours_s / find_s:.2f}x find's time; medians of 3, caches warm); steal "
            f"{steal_cell('start-up', [{'steal': startup_steal}])}.")
        out("")

    if stolen:
        # A long list says less than a count when the hypervisor took from nearly every row.
        where = ("in: " + "; ".join(stolen)) if len(stolen) <= 8 else f"in {len(stolen)} of {len(rows_seen)} rows, marked (!)"
        out(f"**More than {STEAL_MARK:.0%} of the machine's ticks were stolen** {where}; the most was "
            f"{fmt_steal(worst_steal[0])} ({worst_steal[1]}). The hypervisor bent those figures; measure them "
            "again before trusting them.")
    else:
        out(f"No row had more than {STEAL_MARK:.0%} of the machine's ticks stolen.")
    out("")
    out("## Goals")
    out("")
    out("| goal | measured | met |")
    out("| --- | ---: | --- |")
    for text, value, ok in goals:
        out(f"| {text} | {value} | {'yes' if ok else '**no**'} |")
    out("")
    if ratio_rows:
        out("Chart of the ratios: ratios.png.")

    text = "\n".join(lines) + "\n"
    print(text)
    with open(os.path.join(args.out, "results.md"), "w") as f:
        f.write(text)
    if ratio_rows:
        write_chart(ctx, ratio_rows, os.path.join(args.out, "ratios.png"))


if __name__ == "__main__":
    main()
