#!/usr/bin/env python3
"""Runs the event-loop prototypes side by side with nginx (and h2o, and the real server when
given): every case on every server in turn, round after round, the order rotated each round.
Reads the steal time around every run, and counts system calls per request under strace.
Meant to run through run.sh, which builds the prototypes and enters a network namespace."""

import argparse
import json
import os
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

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests", "support"))
import machine  # noqa: E402  (shared with the fault harness and the benchmark)
KEEP = b"HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 185\r\n\r\n" + b"x" * 185

CASES = {
    "ka64": {"name": "/ keep-alive, 64 conns", "conns": 64, "mode": "keepalive"},
    "ka256": {"name": "/ keep-alive, 256 conns", "conns": 256, "mode": "keepalive"},
    "pipe16": {"name": "/ 16 pipelined per write", "conns": 64, "mode": "pipeline"},
    "close": {"name": "/ new connection per request", "conns": 64, "mode": "close"},
}
PROTOTYPES = ["asio_wait", "asio_speculative", "asio_uring", "own_epoll", "own_uring"]
ACCEPT_VARIANTS = ["thread", "batch", "exclusive"]  # own_epoll's others; its default is reuseport


def log(text):
    print(text, file=sys.stderr, flush=True)


class Server:
    def __init__(self, name, cmd, port, kind, cases, cwd=None, cores=None):
        self.name, self.cmd, self.port, self.kind, self.cases, self.cwd = name, cmd, port, kind, cases, cwd
        self.cores = cores  # a taskset list of its own instead of --server-cores
        self.proc = None

    def start(self, pin):
        if self.cores is not None:
            pin = ["taskset", "-c", self.cores] if self.cores else []
        self.proc = subprocess.Popen(pin + self.cmd, cwd=self.cwd, stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=open(f"{RUN}/{self.name.replace('/', '-')}.stderr", "ab"))
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if self.proc.poll() is not None:
                    raise RuntimeError(f"{self.name} exited at start")
                time.sleep(0.05)
        raise RuntimeError(f"{self.name} does not listen on {self.port}")

    def pids(self):
        pids = [self.proc.pid]
        for pid in pids:
            try:
                with open(f"/proc/{pid}/task/{pid}/children") as f:
                    pids += [int(x) for x in f.read().split()]
            except OSError:
                pass
        return pids

    def cpu_seconds(self):
        total = 0
        for pid in self.pids():
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                total += int(fields[11]) + int(fields[12])
            except OSError:
                pass
        return total / os.sysconf("SC_CLK_TCK")

    def stop(self):
        p, self.proc = self.proc, None
        if p is None:
            return
        try:
            if self.kind == "nginx":
                p.send_signal(signal.SIGQUIT)
            elif self.kind == "h2o":
                p.send_signal(signal.SIGTERM)
            else:
                p.stdin.write(b"q")
                p.stdin.flush()
            p.wait(timeout=15)
        except (subprocess.TimeoutExpired, BrokenPipeError):
            p.kill()
            p.wait()


def tick_shares(before, after, cores=None):
    """Shares of elapsed ticks over the aggregate line, or summed over the given cores."""
    keys = ["cpu"] if cores is None else [f"cpu{c}" for c in cores]
    delta = [sum(after[k][i] - before[k][i] for k in keys) for i in range(8)]
    total = sum(delta) or 1
    return {"steal": delta[7] / total, "softirq": delta[6] / total, "idle": (delta[3] + delta[4]) / total}


def time_wait():
    with open("/proc/net/sockstat") as f:
        m = re.search(r"TCP: .* tw (\d+)", f.read())
    return int(m.group(1)) if m else -1


def time_wait_sides(port):
    """TIME_WAIT sockets on the server's side of `port` and on the client's."""
    server = client = 0
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[3] != "06":
                continue
            if int(fields[1].split(":")[1], 16) == port:
                server += 1
            elif int(fields[2].split(":")[1], 16) == port:
                client += 1
    return server, client


def cores_list(text):
    out = []
    for part in filter(None, text.split(",")):
        a, _, b = part.partition("-")
        out += list(range(int(a), int(b or a) + 1))
    return out


def wrk_command(args, case, server, duration):
    headers = []
    if case["mode"] == "close":
        # Ours close whenever the request does not ask for Keep-Alive; the peers need telling.
        if server.kind in ("nginx", "h2o"):
            headers = ["-H", "Connection: close"]
    else:
        headers = ["-H", "Connection: Keep-Alive"]
    script = ["-s", os.path.join(os.path.dirname(HERE), "pipeline.lua")] if case["mode"] == "pipeline" else []
    pin = ["taskset", "-c", args.load_cores] if args.load_cores else []
    return pin + ["wrk", "-t", str(min(args.load_threads, case["conns"])), "-c", str(case["conns"]), "-d", f"{duration}s",
                  "--timeout", "5s"] + headers + script + [f"http://127.0.0.1:{server.port}/"]


def parse_wrk(out):
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    count = re.search(r"(\d+) requests in", out)
    errors = sum(int(x) for x in re.findall(r"(?:connect|read|write|timeout) (\d+)", out))
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return {"rate": float(rate.group(1)) if rate else 0.0, "requests": int(count.group(1)) if count else 0,
            "errors": errors + (int(non2xx.group(1)) if non2xx else 0)}


def measured_run(args, case, server):
    cmd = wrk_command(args, case, server, args.duration)
    before_children = resource.getrusage(resource.RUSAGE_CHILDREN)
    tw_before, ticks_before, cpu_before, t0 = time_wait(), machine.cpu_ticks(), server.cpu_seconds(), time.monotonic()
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=args.duration + 60).stdout
    wall = time.monotonic() - t0
    ticks_after, cpu_after, tw_after = machine.cpu_ticks(), server.cpu_seconds(), time_wait()
    after_children = resource.getrusage(resource.RUSAGE_CHILDREN)
    with open(f"{args.out}/raw.log", "a") as f:
        f.write(f"$ {' '.join(cmd)}\n{out}\n")
    result = parse_wrk(out)
    all_shares = tick_shares(ticks_before, ticks_after)
    server_cores = cores_list(args.server_cores) or None
    load_cores = cores_list(args.load_cores) or None
    load_cpu = (after_children.ru_utime - before_children.ru_utime + after_children.ru_stime - before_children.ru_stime)
    result.update(server_cpu=(cpu_after - cpu_before) / wall, load_cpu=load_cpu / wall,
                  steal=all_shares["steal"],
                  server_cores=tick_shares(ticks_before, ticks_after, server_cores) if server_cores else None,
                  load_cores=tick_shares(ticks_before, ticks_after, load_cores) if load_cores else None,
                  tw_before=tw_before, tw_after=tw_after)
    if case["mode"] == "close":
        result["tw_server"], result["tw_client"] = time_wait_sides(server.port)
    return result


def check_answer(server):
    s = socket.create_connection(("127.0.0.1", server.port), timeout=5)
    s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Keep-Alive\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data or len(data) < data.index(b"\r\n\r\n") + 4 + 185:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    if server.kind == "ours" and data != KEEP:
        raise RuntimeError(f"{server.name} answered {data!r}")
    if not data.startswith(b"HTTP/1.1 200"):
        raise RuntimeError(f"{server.name} answered {data[:80]!r}")


def strace_counts(args, case, server):
    """System calls per request: strace -f -c attached to every process of the server over a short run."""
    out_file = f"{RUN}/strace-{case}-{server.name.replace('/', '-')}.txt"
    cmd = ["strace", "-f", "-c", "-o", out_file]
    for pid in server.pids():
        cmd += ["-p", str(pid)]
    tracer = subprocess.Popen(cmd, stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    out = subprocess.run(wrk_command(args, CASES[case], server, args.strace_duration), stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True).stdout
    tracer.send_signal(signal.SIGINT)
    tracer.wait(timeout=30)
    requests = parse_wrk(out)["requests"]
    calls = {}
    with open(out_file) as f:
        for line in f:
            m = re.match(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$", line)
            if m and m.group(2) != "total":
                calls[m.group(2)] = int(m.group(1))
    return {"requests": requests, "per_request": {k: v / max(requests, 1) for k, v in calls.items()}}


def ratio_text(values):
    if not values:
        return ""
    med = statistics.median(values)
    return f"{med:.2f}" + (f" ({min(values):.2f}-{max(values):.2f})" if len(values) > 1 else "")


def report(args, names, results, straces, machine):
    lines = [f"# Event-loop prototypes against nginx", "", machine, ""]
    lines += ["| case | server | req/s (median) | / nginx (median, range) | / nginx_ret | req/s, low-steal runs (n) | server CPU | server µs/req | load CPU | steal % by round |",
              "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- |"]
    for key in args.cases:
        for name in names:
            runs = results.get((key, name))
            if not runs:
                continue
            ratios = [r["rate"] / n["rate"] for r, n in zip(runs, results.get((key, "nginx"), [])) if n["rate"] > 0]
            ratios_ret = [r["rate"] / n["rate"] for r, n in zip(runs, results.get((key, "nginx_ret"), [])) if n["rate"] > 0]
            steal = "/".join(f"{r['steal'] * 100:.1f}{'!' if r['steal'] > args.steal_flag else ''}" for r in runs)
            errors = sum(r["errors"] for r in runs)
            calm = [r["rate"] for r in runs if r["steal"] <= args.steal_flag]
            calm_text = f"{statistics.median(calm) / 1000:.1f}k ({len(calm)})" if calm else "-"
            cost = statistics.median(r["server_cpu"] / r["rate"] * 1e6 for r in runs if r["rate"] > 0)
            lines.append(f"| {CASES[key]['name']} | {name} | {statistics.median(r['rate'] for r in runs) / 1000:.1f}k"
                         f"{f' ({errors} errors)' if errors else ''} | {ratio_text(ratios)} | {f'{statistics.median(ratios_ret):.2f}' if ratios_ret else ''} | {calm_text} | "
                         f"{statistics.median(r['server_cpu'] for r in runs):.2f} | {cost:.1f} | {statistics.median(r['load_cpu'] for r in runs):.2f} | {steal} |")
    lines += ["", f"Steal: share of all cores' elapsed ticks taken by the hypervisor during the run ('!' above "
              f"{args.steal_flag * 100:.0f}%); the low-steal column is the median rate over the runs at or below that. "
              "CPU columns: cores busy on average; server µs/req is the server's CPU time per request, which the "
              "hypervisor's steal moves much less than the rates.", ""]
    if straces:
        lines += ["## System calls per request (strace -f -c, wrk " f"{args.strace_duration} s)", "",
                  "| case | server | requests | total | main calls |", "| --- | --- | ---: | ---: | --- |"]
        for (key, name), st in straces.items():
            per = sorted(st["per_request"].items(), key=lambda kv: -kv[1])
            main = ", ".join(f"{k} {v:.2f}" for k, v in per if v >= 0.005)
            lines.append(f"| {key} | {name} | {st['requests']} | {sum(st['per_request'].values()):.2f} | {main} |")
        lines.append("")
    return "\n".join(lines)


def pooled_report(args, paths):
    """Runs of several result files together, kept only where steal was low: rates and the server's
    CPU per request at steal at or below --steal-flag, and the CPU per request over all runs."""
    runs = {}
    for path in paths:
        with open(path) as f:
            for key, values in json.load(f)["runs"].items():
                runs.setdefault(tuple(key.split("|")), []).extend(v for v in values if v["rate"] > 0)
    lines = [f"Runs of {len(paths)} result files; low steal: at or below {args.steal_flag * 100:.0f}% of all cores' ticks.", "",
             "| case | server | low-steal runs | req/s | server µs/req | all runs | server µs/req, all |",
             "| --- | --- | ---: | ---: | ---: | ---: | ---: |"]
    for key in args.cases:
        for (case, name), values in runs.items():
            if case != key:
                continue
            calm = [v for v in values if v["steal"] <= args.steal_flag]
            cost = lambda vs: statistics.median(v["server_cpu"] / v["rate"] * 1e6 for v in vs)
            rate = f"{statistics.median(v['rate'] for v in calm) / 1000:.1f}k" if calm else "-"
            calm_cost = f"{cost(calm):.1f}" if calm else "-"
            lines.append(f"| {CASES[key]['name']} | {name} | {len(calm)} | {rate} | {calm_cost} | {len(values)} | {cost(values):.1f} |")
    return "\n".join(lines)


def main():
    global RUN
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "build"))
    parser.add_argument("--out", default=os.path.join(HERE, "out"))
    parser.add_argument("--rounds", type=int, default=4)
    parser.add_argument("--duration", type=int, default=5)
    parser.add_argument("--cases", default="ka64,ka256,pipe16,close")
    parser.add_argument("--servers", help="comma-separated names to run (default: all)")
    parser.add_argument("--real", help="the real server's binary, run as one more server (port 8080)")
    parser.add_argument("--h2o", action="store_true", help="h2o as a second reference")
    parser.add_argument("--server-cores", default="0-3", help="taskset list for the servers, '' for none")
    parser.add_argument("--load-cores", default="4-11", help="taskset list for wrk, '' for none")
    parser.add_argument("--load-threads", type=int, default=8)
    parser.add_argument("--strace", default="ka64,close", help="cases to count system calls under ('' for none)")
    parser.add_argument("--strace-duration", type=int, default=3)
    parser.add_argument("--steal-flag", type=float, default=0.05)
    parser.add_argument("--pin", action="append", default=[], metavar="NAME=CORES",
                        help="also run server NAME pinned to CORES, as NAME@CORES (needs --fresh when ports clash)")
    parser.add_argument("--fresh", action="store_true", help="start each server for its own run and stop it after")
    parser.add_argument("--report-only", metavar="JSON", help="print the tables of an earlier run's results.json")
    parser.add_argument("--pool", metavar="JSON,JSON...",
                        help="print the low-steal figures of the runs of several results.json files together")
    args = parser.parse_args()
    args.cases = [c for c in args.cases.split(",") if c]
    if args.pool:
        print(pooled_report(args, args.pool.split(",")))
        return
    if args.report_only:
        with open(args.report_only) as f:
            data = json.load(f)
        results = {tuple(k.split("|")): v for k, v in data["runs"].items()}
        straces = {tuple(k.split("|")): v for k, v in data["strace"].items()}
        names = list(dict.fromkeys(name for _, name in results))
        print(report(args, names, results, straces, data["machine"]))
        return
    os.makedirs(args.out, exist_ok=True)
    open(f"{args.out}/raw.log", "w").close()

    machine.setup_namespace("LOOPS_NETNS")
    machine.raise_descriptor_limit()

    work = tempfile.mkdtemp(prefix="orvane-loops-")
    RUN = f"{work}/run"
    os.makedirs(f"{work}/www")
    os.makedirs(RUN)
    with open(f"{work}/www/index.html", "wb") as f:
        f.write(b"x" * 185)
    all_cases = set(CASES)
    servers = []
    port = 9001
    for name in PROTOTYPES:
        servers.append(Server(name, [f"{args.build}/{name}", str(port)], port, "ours", all_cases))
        port += 1
    for variant in ACCEPT_VARIANTS:
        servers.append(Server(f"own_epoll/{variant}", [f"{args.build}/own_epoll", str(port), f"--accept={variant}"],
                              port, "ours", {"close"}))
        port += 1
    if args.real:
        shutil.copytree(os.path.join(os.path.dirname(os.path.dirname(HERE)), "www"), f"{work}/real/www")
        servers.append(Server("orvane", [os.path.abspath(args.real)], 8080, "real", all_cases, cwd=f"{work}/real"))
    # nginx serves the page as a static file; nginx_ret is the project's own configuration
    # (bench/nginx.conf.in), which answers "/" from the configuration itself.
    peers = [("nginx", os.path.join(HERE, "nginx.conf.in")), ("nginx_ret", os.path.join(os.path.dirname(HERE), "nginx.conf.in"))]
    if args.h2o:
        peers.append(("h2o", os.path.join(os.path.dirname(HERE), "h2o.conf.in")))
    for peer, conf in peers:
        prefix = f"{RUN}/{peer}"
        os.makedirs(prefix)
        with open(conf) as f:
            text = f.read().replace("@RUN@", prefix).replace("@WWW@", f"{work}/www").replace("@PORT@", str(port))
        with open(f"{prefix}/{peer}.conf", "w") as f:
            f.write(text.replace("@PAGE@", '"' + "x" * 185 + '"'))
        cmd = (["h2o", "-c", f"{prefix}/h2o.conf"] if peer == "h2o"
               else ["nginx", "-p", prefix, "-c", f"{prefix}/{peer}.conf", "-e", f"{prefix}/nginx-error.log"])
        servers.append(Server(peer, cmd, port, "h2o" if peer == "h2o" else "nginx", all_cases))
        port += 1
    if args.servers:
        wanted = set(args.servers.split(",")) | {"nginx", "nginx_ret"}
        servers = [s for s in servers if s.name in wanted]
    for pin_arg in args.pin:
        name, cores = pin_arg.split("=")
        base = next(s for s in servers if s.name == name)
        servers.append(Server(f"{name}@{cores}", base.cmd, base.port, base.kind, base.cases, base.cwd, cores))

    pin = ["taskset", "-c", args.server_cores] if args.server_cores else []
    machine = (f"Machine: {os.cpu_count()} cores ({cpu_model()}), kernel {os.uname().release}, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}; "
               f"servers pinned to {args.server_cores or 'no cores'}, wrk -t{args.load_threads} pinned to {args.load_cores or 'no cores'}; "
               f"{args.rounds} rounds of {args.duration} s per case, order rotated each round; 4 workers per server.")
    log(machine)
    results, straces = {}, {}
    try:
        for s in servers:
            s.start(pin)
            check_answer(s)
            if args.fresh:
                s.stop()
        for rnd in range(args.rounds):
            for key in args.cases:
                turn = [s for s in servers if key in s.cases]
                shift = rnd % len(turn)
                for s in turn[shift:] + turn[:shift]:
                    if args.fresh:
                        s.start(pin)
                    r = measured_run(args, CASES[key], s)
                    if args.fresh:
                        s.stop()
                    results.setdefault((key, s.name), []).append(r)
                    sides = f"  tw sides server {r['tw_server']} client {r['tw_client']}" if "tw_server" in r else ""
                    log(f"round {rnd + 1} {key:6} {s.name:18} {r['rate'] / 1000:8.1f}k req/s  server {r['server_cpu']:.2f}  "
                        f"load {r['load_cpu']:.2f}  steal {r['steal'] * 100:4.1f}%  tw {r['tw_before']}->{r['tw_after']}{sides}"
                        f"{'  errors ' + str(r['errors']) if r['errors'] else ''}")
        for key in filter(None, args.strace.split(",")):
            for s in servers:
                if key in s.cases:
                    if args.fresh:
                        s.start(pin)
                    straces[(key, s.name)] = strace_counts(args, key, s)
                    if args.fresh:
                        s.stop()
                    log(f"strace {key} {s.name}: {sum(straces[(key, s.name)]['per_request'].values()):.2f} calls per request")
    finally:
        for s in servers:
            if s.proc is not None:
                s.stop()
    text = report(args, [s.name for s in servers], results, straces, machine)
    with open(f"{args.out}/results.md", "w") as f:
        f.write(text + "\n")
    with open(f"{args.out}/results.json", "w") as f:
        json.dump({"machine": machine, "runs": {f"{k}|{n}": v for (k, n), v in results.items()},
                   "strace": {f"{k}|{n}": v for (k, n), v in straces.items()}}, f, indent=1)
    print(text)


def cpu_model():
    with open("/proc/cpuinfo") as f:
        m = re.search(r"model name\s*:\s*(.*)", f.read())
    return m.group(1).strip() if m else "unknown"


if __name__ == "__main__":
    main()
