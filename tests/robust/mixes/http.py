"""Hostile HTTP input. Each generator returns complete bytes: either malformed in a way the parser
must reject, or (where noted) valid HTTP whose answer is known."""

import concurrent.futures
import random
import time

from shared.client import Probe, connect, read_outcome, send_quietly
from shared.www import HELLO, NOT_FOUND, REFUSAL, SITE_PAGE, response


def gen_request_line(rng):
    lines = [b"GET / HTTP/1.1 extra", b"GET / HTTX/1.1", b"GET / HTTP/1.1x", b"G\x01T / HTTP/1.1",
             b"GET /\x7f HTTP/1.1", b"GET http://host HTTP/1.1", b"GET http:// HTTP/1.1",
             b"/ GET HTTP/1.1", b"GET / HTTP/1", b"GET / HTTP/1.", b"GET\t/\tHTTP/1.1",
             b"GET / HTTP/11.1", b"PUTX / HTTP/1.1", b"GET /a b HTTP/1.1", b"GET HTTP/1.1",
             b"GET / HTTP/1.1\rX", b"GET / \x00HTTP/1.1", b"GET /\r\n HTTP/1.1", b"\x16\x03\x01\x02\x00"]
    line = rng.choice(lines)
    if rng.random() < 0.5:
        # Flip one byte of the method or protocol: never a byte that could start a body.
        line = bytearray(line)
        spot = rng.randrange(len(line))
        line[spot] = rng.choice(b"\x00\x01\x7f\x80\xff@[{")
        line = bytes(line)
    return line + b"\r\nHost: x\r\n\r\n"


def gen_oversized_header(rng):
    size = rng.choice([rng.randrange(8 * 1024, 100 * 1024), 81 * 1024, 100 * 1024])
    if rng.random() < 0.5:
        return b"GET / HTTP/1.1\r\nX-Big: " + b"a" * size + b"\r\n\r\n"
    count = size // 12
    return b"GET / HTTP/1.1\r\n" + b"".join(b"X-%07d: v\r\n" % i for i in range(count)) + b"\r\n"


def gen_bad_chunked(rng):
    bodies = [b"ZZ\r\nhello\r\n0\r\n\r\n", b"5\r\nhelloXX\r\n0\r\n\r\n", b"-1\r\nx\r\n0\r\n\r\n",
              b"FFFFFFFFFFFFFFFFFF\r\n", b"5 5\r\nhello\r\n0\r\n\r\n", b"0x5\r\nhello\r\n0\r\n\r\n",
              b"5\r\nhello\r\n0\r\nbad trailer\r\n\r\n", b"\r\n\r\n", b"5;\x01=x\r\nhello\r\n0\r\n\r\n"]
    return (b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + rng.choice(bodies))


def gen_length_and_chunked(rng):
    forms = [b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
             b"Transfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n0\r\n\r\n",
             b"Content-Length: 1\r\nContent-Length: 2\r\n\r\nab",
             b"Content-Length: abc\r\n\r\n",
             b"Content-Length: 99999999999999999999999\r\n\r\n",
             b"Content-Length: -1\r\n\r\n"]
    return b"POST / HTTP/1.1\r\n" + rng.choice(forms)


def gen_nul_non_ascii(rng):
    base = bytearray(b"GET /hello.txt HTTP/1.1\r\nHost: x\r\nX-Name: value\r\n\r\n")
    # Inside the request line or a header name: both must be rejected there.
    spot = rng.choice([rng.randrange(0, 3), rng.randrange(25, 31), rng.randrange(34, 40)])
    base[spot:spot] = bytes([rng.choice([0, 0x80, 0xc3, 0xff, 0x01, 0x7f])])
    return bytes(base)


def gen_random_bytes(rng):
    # Never starting with a letter, so the stream cannot pass for the start of a message.
    first = bytes([rng.choice([b for b in range(256) if not chr(b).isalpha() and b not in b"\r\n"])])
    return first + bytes(rng.randrange(256) for _ in range(rng.randrange(0, 2048))) + b"\r\n\r\n"


def gen_valid_oddities(rng):
    """Looks hostile, is HTTP: (bytes, exact answer)."""
    forms = [
        (b"POST /hello.txt HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", response(HELLO)),
        (b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         response(SITE_PAGE)),
        (b"GET /hello.txt HTTP/1.1\r\nX-Utf8: caf\xc3\xa9\r\n\r\n", response(HELLO)),
        (b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", response(NOT_FOUND)),
        (b"GET /%68ello.txt HTTP/1.1\r\n\r\n", response(NOT_FOUND)),
        (b"GET /asd/../hello.txt HTTP/1.0\r\n\r\n", response(SITE_PAGE)),
        (b"OPTIONS * HTTP/1.1\r\n\r\n", response(NOT_FOUND)),
        (b"GET / HTTP/1.1\r\nX-Long: " + b"b" * 60000 + b"\r\n\r\n", response(SITE_PAGE)),
    ]
    return rng.choice(forms)

HOSTILE = [("broken request line", gen_request_line), ("oversized header", gen_oversized_header),
           ("invalid chunked body", gen_bad_chunked), ("Content-Length with chunked", gen_length_and_chunked),
           ("NUL / non-ASCII byte", gen_nul_non_ascii), ("random bytes", gen_random_bytes)]


def storm_one(data, expect):
    """One hostile connection: 'closed', 'answered' (exact when `expect` is set), 'wrong' or 'hung'."""
    try:
        with connect() as sock:
            send_quietly(sock, data)
            got, closed = read_outcome(sock, 2.0)
    except OSError:
        return "closed"
    if expect is not None:
        return "answered" if got == expect and closed else "wrong"
    if got:
        if not closed:
            return "hung"
        if got.startswith(b"HTTP/1.1 200 OK\r\n"):
            return "answered"
        # A rejected request is answered with why, and its connection ends.
        return "refused" if REFUSAL.match(got) else "wrong"
    return "closed" if closed else "hung"


def truncated_requests(count, rng, report):
    """Valid requests cut short: the server must wait for the rest (header deadline 60 s), then answer."""
    full = [(b"GET /hello.txt HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"p" * 200 + b"\r\n\r\n", response(HELLO)),
            (b"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789", response(SITE_PAGE)),
            (b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", response(SITE_PAGE))]
    pending = []
    for _ in range(count):
        data, want = rng.choice(full)
        cut = rng.randrange(1, len(data))
        sock = connect()
        sock.sendall(data[:cut])
        pending.append((sock, data[cut:], want))
    time.sleep(2.0)
    waiting = finished = 0
    for sock, rest, want in pending:
        sock.setblocking(False)
        try:
            sock.recv(1)
        except BlockingIOError:
            # Neither an answer nor a close: still waiting for the rest.
            waiting += 1
        except OSError:
            pass
        sock.setblocking(True)
        if send_quietly(sock, rest):
            got, closed = read_outcome(sock, 2.0)
            finished += got == want and closed
        sock.close()
    report.row("  truncated (server waits for the rest)", count,
               "%d still waiting after 2 s; %d answered exactly once finished" % (waiting, finished),
               waiting == count and finished == count, hard=finished == count)


def scenario_http_storm(server, args, report):
    rng = random.Random(args.seed)
    inputs = []
    for _ in range(args.http_inputs):
        if rng.random() < 0.1:
            data, want = gen_valid_oddities(rng)
            inputs.append(("valid but unusual", data, want))
        else:
            name, gen = rng.choice(HOSTILE)
            inputs.append((name, gen(rng), None))
    probe = Probe()
    outcomes = {}
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=64) as pool:
        for begin in range(0, len(inputs), 250):
            batch = inputs[begin:begin + 250]
            results = pool.map(lambda item: storm_one(item[1], item[2]), batch)
            for (name, _, _), outcome in zip(batch, results):
                outcomes.setdefault(name, {}).setdefault(outcome, 0)
                outcomes[name][outcome] += 1
            probe.check()
    probe.close()
    elapsed = time.monotonic() - started
    hung = sum(o.get("hung", 0) for o in outcomes.values())
    wrong = sum(o.get("wrong", 0) for o in outcomes.values())
    report.section("HTTP storm: %d inputs in %.1f s" % (len(inputs), elapsed))
    for name in sorted(outcomes):
        o = outcomes[name]
        detail = ", ".join("%s %d" % (k, o[k]) for k in sorted(o))
        report.row("  " + name, sum(o.values()), detail, o.get("hung", 0) == 0,
                   hard=o.get("wrong", 0) == 0)
    truncated_requests(args.truncated, rng, report)
    report.row("malformed connections open after 2 s", hung, "goal 0", hung == 0)
    report.row("valid requests in between answered exactly", "%d/%d" % (probe.exact, probe.sent),
               "; ".join(repr(f) for f in probe.failures[:2]), probe.exact == probe.sent,
               hard=probe.exact == probe.sent and wrong == 0)
    report.row("server up", "", "", server.alive(), hard=server.alive())
