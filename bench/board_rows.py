"""The rows of a site's work: the message board of examples/board against the same two endpoints
on cpp-httplib and on RESTinio (bench/board/), and the board's long polls. bench.py runs the two
throughput rows in its rounds, beside the stock rows, and the long-poll row once after them.

The three servers share the board's store and its reading of queries and posts, so what differs
is the HTTP server under them: before the rounds every one is asked the same requests and must
give the same answers, and then each store is filled with the same messages."""

import os
import re
import selectors
import socket
import statistics
import time

import bench

NAMES = [bench.BOARD, bench.HTTPLIB, bench.RESTINIO]
# The peer the table's ratio column is against; RESTinio's ratio has its own column and goal.
BASE = bench.HTTPLIB
# 200 bytes: {"author":"bench","text":"..."} with a text of 172 characters.
POST_TEXT = ("A message posted by the benchmark, the same for every server and every request: "
             "it is stored as it comes, then listed by the rows that follow, ten at a time, in JSON texts.")
POST_BODY = ('{"author":"bench","text":"' + POST_TEXT + '"}').encode()
assert len(POST_BODY) == 200
PREFILL = 1000
# Above 500 and at most 10: every listing has 10 messages, since the stores are filled with 1,000
# and keep the last 1,000 (the oldest 10 kept, once the POST row has stored more).
LIST_PATH = "/api/messages?since=500&limit=10"
LISTED = 10
WAITERS = 10_000
# The long poll's own wait (LongPoll::kWait): the row must be done well before it.
WAIT_LIMIT_S = 25
PLAIN_PATH = "/api/messages?limit=10"
# Fields the peers add or spell otherwise that say nothing of the answer: how long the connection
# stays (cpp-httplib sends "Keep-Alive: timeout=5, max=5" and no Connection field, RESTinio
# "Connection: keep-alive", ours "Connection: Keep-Alive"), and fields no server here sends today
# but any may (Date, Server), or that cpp-httplib adds to a HEAD (Accept-Ranges).
IGNORED_FIELDS = {"connection", "keep-alive", "date", "server", "accept-ranges"}
TIME = re.compile(rb'"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"')

JSON = "application/json"
CHECKS = [
    ("POST", "/api/messages", JSON, POST_BODY),
    ("POST", "/api/messages", "application/x-www-form-urlencoded", b"author=ann&text=caf%C3%A9+au+lait"),
    ("POST", "/api/messages", "application/json; charset=utf-8", '{"text":"\u00e9t\u00e9 \\u2603"}'.encode()),
    ("POST", "/api/messages", JSON, b'{"author":"x","text":"  "}'),
    ("POST", "/api/messages", JSON, b'{"author":"x","text":'),
    ("POST", "/api/messages", JSON, b"[1]"),
    ("POST", "/api/messages", JSON, b'{"text":7}'),
    ("POST", "/api/messages", "text/plain", b"hello"),
    ("POST", "/api/messages", "application/json; charset=latin1", b'{"text":"x"}'),
    ("GET", "/api/messages?since=0&limit=10", None, b""),
    ("GET", "/api/messages?since=1", None, b""),
    ("GET", "/api/messages?since=0&limit=2&limit=9", None, b""),
    ("GET", "/api/messages?limit=0", None, b""),
    ("GET", "/api/messages?limit=201", None, b""),
    ("GET", "/api/messages?since=-1", None, b""),
    ("PUT", "/api/messages", JSON, b"{}"),
    ("DELETE", "/api/messages", None, b""),
]


def request_bytes(method, path, content_type=None, body=b""):
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Keep-Alive\r\n"
    if content_type is not None:
        head += f"Content-Type: {content_type}\r\n"
    if body or method in ("POST", "PUT"):
        head += f"Content-Length: {len(body)}\r\n"
    return head.encode() + b"\r\n" + body


def parse_head(head):
    """(status, reason, {lower-case name: value}) of a response head."""
    lines = head.decode("latin-1").split("\r\n")
    m = re.match(r"HTTP/1\.[01] (\d{3}) ?(.*)$", lines[0])
    if not m:
        raise RuntimeError(f"no status line: {lines[0]!r}")
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        name = name.strip().lower()
        fields[name] = f"{fields[name]}, {value.strip()}" if name in fields else value.strip()
    return int(m.group(1)), m.group(2), fields


def closes(fields):
    return fields.get("connection", "").lower() == "close"


def ask(port, request):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(request)
        return bench.read_response(s)


def comparable(head, body):
    """What must be the same on every server: the status, the fields but those above, and the body
    with each message's time (stamped by each server when it stored the message) masked."""
    status, _, fields = parse_head(head)
    kept = {name: value for name, value in fields.items() if name not in IGNORED_FIELDS}
    return status, kept, TIME.sub(b'"time":"-"', body)


def check(servers):
    """Asks every server the same requests on fresh stores, in the same order, and compares the
    answers with the board's; returns the reason phrases that differ, {status: {server: reason}}.
    Then two requests on one connection, which every server must answer on it."""
    answers = {name: [ask(servers[name].port, request_bytes(*c)) for c in CHECKS] for name in NAMES}
    reasons = {}
    for i, c in enumerate(CHECKS):
        want = comparable(*answers[bench.BOARD][i])
        for name in NAMES[1:]:
            got = comparable(*answers[name][i])
            if got != want:
                raise RuntimeError(f"{name} answers {c[0]} {c[1]} ({c[2]}) otherwise than the board:\n"
                                   f"  board: {want}\n  {name}: {got}")
        for name in NAMES:
            status, reason, _ = parse_head(answers[name][i][0])
            reasons.setdefault(status, {})[name] = reason
    for name in NAMES:
        with socket.create_connection(("127.0.0.1", servers[name].port), timeout=10) as s:
            for _ in range(2):
                s.sendall(request_bytes("GET", "/api/messages?since=0&limit=1"))
                head, _ = bench.read_response(s)
                if parse_head(head)[0] != 200 or closes(parse_head(head)[2]):
                    raise RuntimeError(f"{name} does not keep a connection for a second request")
    return {status: by_name for status, by_name in sorted(reasons.items())
            if len(set(by_name.values())) > 1}


def post_messages(port, count, body=POST_BODY):
    """`count` posts on kept connections (a new one whenever the server ends one); the last answer."""
    request = request_bytes("POST", "/api/messages", JSON, body)
    s = None
    last = None
    try:
        for _ in range(count):
            if s is None:
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(request)
            last = bench.read_response(s)
            status, _, fields = parse_head(last[0])
            if status != 201:
                raise RuntimeError(f"a post on port {port} was answered {status}")
            if closes(fields):
                s.close()
                s = None
    finally:
        if s is not None:
            s.close()
    return last


def prefill(servers):
    """The same 1,000 messages in every store; then the GET row's listing has 10 on each, alike."""
    listings = {}
    for name in NAMES:
        post_messages(servers[name].port, PREFILL)
        head, body = ask(servers[name].port, request_bytes("GET", LIST_PATH))
        listed = body.count(b'"id":')
        if listed != LISTED:
            raise RuntimeError(f"{name} lists {listed} messages at {LIST_PATH}, not {LISTED}")
        listings[name] = comparable(head, body)
    if any(listing != listings[bench.BOARD] for listing in listings.values()):
        raise RuntimeError("the servers list different messages after the same posts")
    return len(listings[bench.BOARD][2])


def cases(ctx):
    """The two throughput rows; the POST row's wrk script is written into the run directory."""
    script = os.path.join(ctx.run_dir, "board-post.lua")
    with open(script, "w") as f:
        f.write('wrk.method = "POST"\nwrk.headers["Content-Type"] = "application/json"\n'
                f"wrk.body = [==[{POST_BODY.decode()}]==]\n")
    common = {"conns": 64, "mode": "keepalive", "servers": NAMES, "again": 2}
    return [
        dict(common, name=f"board: GET {LIST_PATH}", key="boardget", path=LIST_PATH),
        dict(common, name="board: POST /api/messages, 200-byte JSON", key="boardpost", path="/api/messages",
             script=script),
    ]


# ---------------------------------------------------------------------------------------------
# Long polls


def plain_probe(ctx, server, seconds):
    """One client, one connection, one plain listing after the other: its p50 and p99."""
    case = {"name": "plain listing", "key": "plain", "path": PLAIN_PATH, "conns": 1, "mode": "keepalive"}
    return bench.http_case_run(ctx, case, server, duration=seconds)


def readable(conns):
    """How many of these sockets have something to read (an answer, or their end) right now."""
    sel = selectors.DefaultSelector()
    for s in conns:
        sel.register(s, selectors.EVENT_READ)
    try:
        return len(sel.select(timeout=0))
    finally:
        sel.close()


def collect_answers(conns, deadline):
    """Reads one whole response from each socket; returns {socket: (head, body)} of those that
    came before the deadline."""
    sel = selectors.DefaultSelector()
    buffers = {}
    done = {}
    for s in conns:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        buffers[s] = b""
    while len(done) < len(conns) and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=max(0.0, min(1.0, deadline - time.monotonic()))):
            s = key.fileobj
            try:
                chunk = s.recv(65536)
            except BlockingIOError:
                continue
            buffers[s] += chunk
            data = buffers[s]
            if b"\r\n\r\n" in data:
                head, body = data.split(b"\r\n\r\n", 1)
                m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
                if len(body) >= (int(m.group(1)) if m else 0) or not chunk:
                    done[s] = (head, body)
                    sel.unregister(s)
                    continue
            if not chunk:
                done[s] = (data, b"")
                sel.unregister(s)
    sel.close()
    return done


def wait_run(ctx, probe_seconds):
    """10,000 connections, each with one GET /api/wait?since=<last> pending, on a fresh board: its
    RSS before and after, a plain listing's latency beside them, and then one message stored,
    which every one of them must get."""
    server = bench.Server(bench.BOARD, ctx).start()
    steal = bench.StealMeter()
    conns = []
    try:
        head, _ = post_messages(server.port, LISTED)
        last = int(parse_head(head)[2]["location"].rsplit("/", 1)[1])
        quiet = plain_probe(ctx, server, probe_seconds)
        time.sleep(0.5)
        before = server.rss_kib()
        # First one plain answered request on each: what a kept connection holds, apart from the wait.
        for _ in range(WAITERS):
            s = socket.create_connection(("127.0.0.1", server.port), timeout=10)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conns.append(s)
        plain = request_bytes("GET", f"/api/messages?since={last}&limit=10")
        for s in conns:
            s.sendall(plain)
        for s in conns:
            bench.read_response(s)
        time.sleep(1.0)
        kept = server.rss_kib()
        wait = request_bytes("GET", f"/api/wait?since={last}")
        waits_sent = time.monotonic()
        for s in conns:
            s.sendall(wait)
        time.sleep(1.0)
        waiting = server.rss_kib()
        beside = plain_probe(ctx, server, probe_seconds)
        early = readable(conns)
        waited = time.monotonic() - waits_sent
        if waited > WAIT_LIMIT_S - 5:
            raise RuntimeError(f"the waits were sent {waited:.0f} s ago: they would end before the message")
        stored_at = time.monotonic()
        head, posted = post_messages(server.port, 1)
        answers = collect_answers(conns, stored_at + 20)
        answered_in = time.monotonic() - stored_at
        want = b"[" + posted + b"]"
        right = sum(1 for h, b in answers.values() if parse_head(h)[0] == 200 and b == want)
        return {"before_kib": before, "kept_kib": kept, "waiting_kib": waiting,
                "per_waiter_kib": (waiting - before) / WAITERS, "wait_alone_kib": (waiting - kept) / WAITERS,
                "conn_kib": (kept - before) / WAITERS, "quiet": quiet, "beside": beside, "early": early,
                "answered": len(answers), "right": right, "answered_s": answered_in,
                "steal": max(steal.share(), quiet["steal"], beside["steal"]),
                "others": max(quiet["others"], beside["others"])}
    finally:
        for s in conns:
            s.close()
        server.stop()


# ---------------------------------------------------------------------------------------------
# Report


def ratios(results, key, name, versus):
    return [a["rate"] / b["rate"] for a, b in zip(results[(key, name)], results[(key, versus)]) if b["rate"] > 0]


def ratio_text(values):
    if not values:
        return "-"
    spread = f" ({min(values):.2f}-{max(values):.2f})" if len(values) > 1 else ""
    return f"{statistics.median(values):.2f}{spread}"


def report(out, goal, steal_cell, board_cases, results, reasons, listing_bytes, wait):
    """The section of the board's rows, and their goals: at least 2x cpp-httplib and 1.3x RESTinio
    on both throughput rows, at most 2 KiB per waiting long poll."""
    measured = [c for c in board_cases if (c["key"], bench.BOARD) in results]
    if measured:
        out("## A site's work: the board's API on orvane, cpp-httplib and RESTinio")
        out("")
        out("| row | orvane (board) | cpp-httplib | RESTinio | orvane / cpp-httplib | orvane / RESTinio | "
            "p99 orvane / cpp-httplib / RESTinio | steal |")
        out("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
        for case in measured:
            key = case["key"]
            rates = {n: statistics.median(r["rate"] for r in results[(key, n)]) for n in NAMES}
            p99 = {n: bench.median_or_none([r["p99_ms"] for r in results[(key, n)]]) for n in NAMES}
            errors = {n: sum(r["errors"] for r in results[(key, n)]) for n in NAMES}
            runs = [r for n in NAMES for r in results[(key, n)]]
            cells = [f"{bench.fmt_rate(rates[n])} req/s" + (f" ({errors[n]} errors)" if errors[n] else "")
                     for n in NAMES]
            vs_httplib = ratios(results, key, bench.BOARD, bench.HTTPLIB)
            vs_restinio = ratios(results, key, bench.BOARD, bench.RESTINIO)
            out(f"| {case['name']} | {' | '.join(cells)} | {ratio_text(vs_httplib)} | {ratio_text(vs_restinio)} | "
                f"{' / '.join(bench.fmt_ms(p99[n]) for n in NAMES)} | {steal_cell(case['name'], runs)} |")
            label = "GET list" if key == "boardget" else "POST"
            if vs_httplib:
                value = statistics.median(vs_httplib)
                goal(f"board {label} >= 2x cpp-httplib", f"{value:.2f}x", value >= 2.0)
            if vs_restinio:
                value = statistics.median(vs_restinio)
                goal(f"board {label} >= 1.3x RESTinio", f"{value:.2f}x", value >= 1.3)
        out("")
        out(f"The board binary of examples/board against bench/board/'s two peers, each with 4 threads, "
            f"the board's store (examples/board/message_store) and its reading of posts and queries, pinned "
            f"as the stock rows; `wrk -t8 -c64 -H 'Connection: Keep-Alive'`. Every store was filled with "
            f"{PREFILL} posts first, so each listing is {LISTED} messages ({listing_bytes} bytes); the POST row "
            f"sends `{{\"author\":\"bench\",\"text\":...}}` of {len(POST_BODY)} bytes, answered 201 with the "
            "stored message and its Location. cpp-httplib serves a connection on one of its 4 threads and "
            "ends it after 5 requests (its default), so wrk opens another; RESTinio and ours keep every "
            "connection. Before the rounds all three gave the same status, fields and body (each "
            "message's time masked) to the same requests, fields that only say how long the connection "
            f"stays left aside ({', '.join(sorted(IGNORED_FIELDS))}).")
        if reasons:
            out("Reason phrases that differ: " + "; ".join(
                f"{status}: " + ", ".join(f"{name} \"{reason}\"" for name, reason in by_name.items())
                for status, by_name in reasons.items()) + ".")
        out("")
    if wait:
        out(f"## Long polls: {WAITERS} waiting `GET /api/wait?since=<last>` on the board")
        out("")
        out("| RSS before | with the connections (one answered request each) | with every one waiting | "
            "per waiter, connection included | the wait alone | plain listing p50 / p99 alone | "
            "beside the waiters | answered after one message | steal |")
        out("| ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
        w = wait
        out(f"| {w['before_kib'] / 1024:.1f} MiB | {w['kept_kib'] / 1024:.1f} MiB | {w['waiting_kib'] / 1024:.1f} MiB | "
            f"{w['per_waiter_kib']:.2f} KiB | {w['wait_alone_kib']:.2f} KiB | "
            f"{bench.fmt_ms(w['quiet']['p50_ms'])} / {bench.fmt_ms(w['quiet']['p99_ms'])} | "
            f"{bench.fmt_ms(w['beside']['p50_ms'])} / {bench.fmt_ms(w['beside']['p99_ms'])} | "
            f"{w['right']}/{WAITERS} in {w['answered_s'] * 1000:.0f} ms | {steal_cell('long polls', [w])} |")
        out("")
        out(f"On a fresh board with {LISTED} messages: {WAITERS} connections each answered one plain listing "
            "(`since=<last>`, an empty one), then each sent `GET /api/wait?since=<last>`, which the board "
            "holds until a message above it is stored. RSS is VmRSS; kernel socket memory is in no RSS. "
            f"The plain client is `wrk -t1 -c1` on `{PLAIN_PATH}` (10 messages), on a connection of its own, "
            f"before and beside the waiters. Then one message was stored: every waiter must get `[message]` "
            f"with 200. Answered before that message: {w['early']}.")
        out("")
        goal(f"memory per waiting long poll ({WAITERS}, connection included) <= 2 KiB", f"{w['per_waiter_kib']:.2f} KiB",
             w["per_waiter_kib"] <= 2.0 and w["right"] == WAITERS and w["early"] == 0)
