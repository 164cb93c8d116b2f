"""Hostile WebSocket frames after a valid handshake."""

import concurrent.futures
import os
import random
import time

from shared.client import Probe, client_frame, connect, frame_outcome, handshake, read_exact, read_outcome, send_quietly


def gen_ws(rng):
    kind = rng.choice(["reserved opcode", "length up to 2^63", "frames over one read pass",
                       "truncated frame", "random bytes"])
    if kind == "reserved opcode":
        data = client_frame(rng.choice([3, 4, 5, 6, 7, 11, 12, 13, 14, 15]), os.urandom(rng.randrange(0, 100)))
    elif kind == "length up to 2^63":
        data = client_frame(1, b"", length_form=rng.choice([2 ** 63, 2 ** 63 - 1, 2 ** 64 - 1, 2 ** 32, 65536]))
    elif kind == "frames over one read pass":
        data = b"".join(client_frame(rng.choice([1, 2, 0]), os.urandom(rng.randrange(1017, 70000)),
                                     fin=rng.random() < 0.7) for _ in range(rng.randrange(1, 4)))
    elif kind == "truncated frame":
        whole = client_frame(1, os.urandom(rng.randrange(1, 1000)))
        data = whole[:rng.randrange(1, len(whole))]
    else:
        data = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 3000)))
    return kind, data


def ws_one(data):
    try:
        with connect() as sock:
            if not handshake(sock):
                return "no handshake", False
            expect, want = frame_outcome(data)
            send_quietly(sock, data)
            if expect == "wait":
                got, closed = read_outcome(sock, 2.0)
                # Waiting for the rest of a frame is right; WebSocket has no deadline.
                return ("waiting (frame incomplete)" if got == want and not closed else "wrong"), True
            if expect == "close":
                got, closed = read_outcome(sock, 2.0)
                if closed and got == want:
                    return "closed with 1009", True
                return ("hung" if not closed else "wrong"), got.startswith(want[:-4])
            got = read_exact(sock, len(want), 2.0)
            if got != want:
                return ("hung" if not got else "wrong"), False
            return "echoed", True
    except OSError:
        return "wrong", False


def scenario_ws_storm(server, args, report):
    rng = random.Random(args.seed + 1)
    cases = [gen_ws(rng) for _ in range(args.ws_connections)]
    outcomes = {}
    probe = Probe()
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=64) as pool:
        for begin in range(0, len(cases), 100):
            batch = cases[begin:begin + 100]
            for (kind, _), (outcome, _) in zip(batch, pool.map(lambda c: ws_one(c[1]), batch)):
                outcomes.setdefault(kind, {}).setdefault(outcome, 0)
                outcomes[kind][outcome] += 1
            probe.check()
    probe.close()
    report.section("WebSocket storm: %d connections in %.1f s" % (len(cases), time.monotonic() - started))
    hung = 0
    for kind in sorted(outcomes):
        o = outcomes[kind]
        hung += o.get("hung", 0)
        bad = o.get("wrong", 0) + o.get("no handshake", 0)
        report.row("  " + kind, sum(o.values()), ", ".join("%s %d" % (k, o[k]) for k in sorted(o)),
                   o.get("hung", 0) == 0 and bad == 0, hard=bad == 0)
    report.row("malformed connections open after 2 s", hung,
               "goal 0 (incomplete frames wait by design)", hung == 0)
    report.row("valid requests in between answered exactly", "%d/%d" % (probe.exact, probe.sent),
               "", probe.exact == probe.sent, hard=probe.exact == probe.sent)
    report.row("server up", "", "", server.alive(), hard=server.alive())
