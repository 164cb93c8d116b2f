#!/usr/bin/python3
"""Three instances of the built server behind the real nginx, then the real HAProxy, configured by
the templates in deploy/, each in network namespaces of this run's own:

    balancers_test.py ORVANE_BINARY

Through each balancer, clients on several connections (kept, not kept, and asking for h2c as
Java's HttpClient does) ask for pages. First, odd requests go through among them, each on a
connection of its own: each must get a whole answer, not the balancer's word that no instance
answered it, and none may make the balancer count an instance's failure or fail an ordinary
request, up to past nginx's fail_timeout after the last. Then, while WebSocket sessions echo too,
one instance is killed in mid-traffic and started again. Fails on any HTTP request not answered
with its page, on a session on a surviving instance that stops echoing, on a new session that
fails, and when the restarted instance takes no traffic again. HAProxy's body check must also
take out an instance that serves the 404 page for its files. Prints, for each balancer, what
each odd request got, the requests sent and failed, and upstream connections per request.
Exits 77 when it cannot run here: not root, or no ip netns, setpriv, nginx, haproxy or websockets.
"""

import collections
import http.client
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "interop"))

from balancer import HAProxy, Nginx  # noqa: E402
from cases import NOT_FOUND_PAGE, SITE_PAGE  # noqa: E402
from instance import PORT as INSTANCE_PORT, Instance  # noqa: E402
from topology import Topology  # noqa: E402
from traffic import (H2C_FIELDS, REQUEST_TIMEOUT, HttpClients, WebSocketSessions,  # noqa: E402
                     websockets)

# Where the balancers listen, as the templates have it.
PORT = 80
START_TIMEOUT = 10.0
INSTANCES = 3
# The one killed in mid-traffic: its number, from 1.
VICTIM = 2
# Keep-alive and closing client connections, and kept ones that ask for h2c.
KEEPING_CLIENTS = 3
CLOSING_CLIENTS = 3
UPGRADING_CLIENTS = 1
LASTING_SESSIONS = 6
# A new session this often from the kill on, each echoing this many messages.
ARRIVAL_EVERY = 0.1
ARRIVAL_MESSAGES = 3
# Traffic before the counts of upstream connections start, so every connection a balancer keeps
# is open by then; then how long they are counted.
WARM_UP = 0.5
STEADY = 2.0
# Upstream connections per request at most, in the steady part, for a balancer that keeps them.
MOST_UPSTREAM_PER_REQUEST = 0.05
# How long the victim stays dead.
DEAD = 1.5
# How long the restarted instance may take to get traffic again: nginx tries it only once its
# fail_timeout (5 s) since the last failure has passed; HAProxy after two good checks.
RETURN_TIMEOUT = 20.0
# Traffic that goes on once it is back.
AFTER_RETURN = 1.0
# How long past that a lasting session may take to show an echo from after the return: an echo
# not back within REQUEST_TIMEOUT ends its session with an error anyway.
ECHO_TIMEOUT = 20.0
# A broken instance leaves HAProxy's rotation after two failed checks a second apart.
CHECK_TIMEOUT = 10.0
BROKEN_CHECK_REQUESTS = 60
# Each odd request is sent this many times, all at once: every instance gets some.
ODD_ROUNDS = 3
# The ordinary clients go on this long after the last odd answer: past nginx's fail_timeout, for
# which an instance an odd request took out would stay out (5 s in whole seconds: up to 6).
ODD_AFTER = 6.5
# What a balancer answers itself when no instance gave an answer: an odd request must not get it.
GATEWAY_FAILURES = (502, 503, 504)


def odd(request_line, *fields, body=b""):
    """A request as bytes: its line, a Host, `fields` as they are, the end of the head, `body`."""
    return b"\r\n".join([request_line, b"Host: orvane", *fields, b"", b""]) + body


WEBSOCKET_FIELDS = (b"Connection: Upgrade", b"Upgrade: websocket", b"Sec-WebSocket-Version: 13")
# Requests real clients send that the server refuses, or that a balancer may hand it as something
# else: (what, its bytes, the page it must be served, if any). An instance that answers one with
# nothing counts as failed: nginx takes it out (each in turn, as the request goes on to the next)
# and answers everyone 502 once all are out; HAProxy tries the others, then answers 502.
ODD_REQUESTS = (
    ("raw UTF-8 in a query", odd(b"GET /hello.txt?q=caf\xc3\xa9 HTTP/1.1"), None),
    ("a DEL in the path", odd(b"GET /a\x7fb HTTP/1.1"), None),
    ("a DEL in a field value", odd(b"GET /hello.txt HTTP/1.1", b"X-Note: a\x7fb"), None),
    ("a control byte in a field value", odd(b"GET /hello.txt HTTP/1.1", b"X-Note: a\x01b"), None),
    ("the method QUERY", odd(b"QUERY /hello.txt HTTP/1.1", b"Content-Type: text/plain",
                             b"Content-Length: 1", body=b"q"), None),
    ("an h2c upgrade as Java's HttpClient asks it",
     odd(b"GET /hello.txt HTTP/1.1", *(f"{n}: {v}".encode() for n, v in H2C_FIELDS.items())),
     "/hello.txt"),
    ("an empty field name", odd(b"GET /hello.txt HTTP/1.1", b": b"), None),
    ("a second Host", odd(b"GET /hello.txt HTTP/1.1", b"Host: elsewhere"), None),
    ("a chunk size of 17 digits", odd(b"POST /hello.txt HTTP/1.1", b"Transfer-Encoding: chunked",
                                      body=b"00000000000000005\r\nhello\r\n0\r\n\r\n"), None),
    ("a control byte in a trailer field",
     odd(b"POST /hello.txt HTTP/1.1", b"Transfer-Encoding: chunked",
         body=b"5\r\nhello\r\n0\r\nX-Note: a\x01b\r\n\r\n"), None),
    ("a WebSocket upgrade without a key", odd(b"GET / HTTP/1.1", *WEBSOCKET_FIELDS), None),
    ("a WebSocket handshake with a control byte in a field value",
     odd(b"GET / HTTP/1.1", *WEBSOCKET_FIELDS, b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
         b"X-Note: a\x01b"), None),
)


def missing_requirement():
    if os.geteuid() != 0:
        return "not root: network namespaces need it"
    for tool in ("ip", "setpriv", "nginx", "haproxy"):
        if shutil.which(tool) is None:
            return f"no {tool} (scripts/install-deps.sh deploy)"
    if websockets is None:
        return f"no websockets module for {sys.executable} (scripts/install-deps.sh deploy)"
    probe = f"orvane-deploy-probe-{os.getpid()}"
    if subprocess.run(["ip", "netns", "add", probe], capture_output=True).returncode != 0:
        return "ip netns add fails here"
    subprocess.run(["ip", "netns", "delete", probe], capture_output=True)
    return None


def wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} after {timeout:.0f} s")
        time.sleep(0.05)


def ask(address, port, request):
    """`request` as it is, on a connection of its own: (status, reason, body) once the whole answer
    is read, or (None, the error, None)."""
    method = request.split(b" ", 1)[0].decode()
    try:
        with socket.create_connection((address, port), timeout=REQUEST_TIMEOUT) as sock:
            sock.sendall(request)
            response = http.client.HTTPResponse(sock, method=method)
            response.begin()
            return response.status, response.reason, response.read()
    except (OSError, http.client.HTTPException) as error:
        return None, repr(error), None


def fetch(address, port, path):
    """One GET on a connection of its own: (status, body), or (None, the error)."""
    connection = http.client.HTTPConnection(address, port, timeout=REQUEST_TIMEOUT)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, response.read()
    except (OSError, http.client.HTTPException) as error:
        return None, repr(error)
    finally:
        connection.close()


class Scenario:
    """One balancer in front of the instances: odd requests and failover under traffic, and for
    HAProxy its body check. Each fault is printed and kept."""

    def __init__(self, balancer, topology, instances, pages, scratch):
        self.balancer = balancer
        self.topology = topology
        self.instances = instances
        self.pages = pages
        self.scratch = scratch
        self.address = topology.balancer_address
        self.faults = []

    def fault(self, text):
        self.faults.append(f"{self.balancer.name}: {text}")
        print(f"FAIL: {self.balancer.name}: {text}")

    def run(self):
        self.balancer.start(self.address, PORT)
        try:
            wait_for(self.serves, START_TIMEOUT, f"{self.balancer.name} does not serve every page")
            self.odd_requests()
            self.failover()
            if self.balancer.checks_bodies:
                self.body_check()
        except (AssertionError, RuntimeError) as error:
            self.fault(str(error))
        finally:
            if self.faults:
                print(f"{self.balancer.name} log, last lines:\n{self.balancer.log_tail()}")
            self.balancer.stop()
        return self.faults

    def serves(self):
        return all(fetch(self.address, PORT, path) == (200, body) for path, body in self.pages.items())

    def opens(self):
        """Connections accepted so far: by the balancer (from clients), by each instance."""
        return (self.topology.passive_opens(self.topology.balancer),
                [self.topology.passive_opens(name) for name in self.topology.instances])

    def located(self, session):
        """The number of the instance that traced the session's messages, or None."""
        return next((i.number for i in self.instances if i.traced(session.prefix)), None)

    def clients(self):
        return HttpClients(self.address, PORT, self.pages, KEEPING_CLIENTS, CLOSING_CLIENTS,
                           UPGRADING_CLIENTS)

    def odd_requests(self):
        """Each odd request a few times, while the ordinary clients run and until an instance
        taken out meanwhile would be back."""
        name = self.balancer.name
        clients = self.clients()
        counted = self.balancer.failures_counted()
        sent = ODD_REQUESTS * ODD_ROUNDS
        answers = collections.defaultdict(list)
        try:
            clients.start()
            time.sleep(WARM_UP)
            begun = time.monotonic()
            with ThreadPoolExecutor(len(sent)) as pool:
                got = pool.map(lambda entry: ask(self.address, PORT, entry[1]), sent)
                for (what, _, path), answer in zip(sent, got):
                    answers[what, path].append(answer)
            answered = time.monotonic()
            time.sleep(ODD_AFTER)
        finally:
            clients.stop()
        counted = self.balancer.failures_counted() - counted

        for (what, path), got in answers.items():
            seen = collections.Counter(f"{status} {reason}" if status else f"no answer, {reason}"
                                       for status, reason, _ in got)
            print(f"{name}: {what}: " + ", ".join(f"{line} ({n})" for line, n in seen.items()))
            wrong = [text for text in (self.odd_fault(answer, path) for answer in got) if text]
            if wrong:
                self.fault(f"{what}: {len(wrong)} of {len(got)} answered wrong, first: {wrong[0]}")
        failed = [o for o in clients.outcomes if o.error]
        print(f"{name}: {ODD_ROUNDS} x {len(ODD_REQUESTS)} odd requests answered in "
              f"{answered - begun:.1f} s; {len(clients.outcomes)} ordinary requests from "
              f"{WARM_UP:.1f} s before them to {ODD_AFTER:.1f} s after, {len(failed)} failed; "
              f"{counted} {self.balancer.failures_named}")
        if failed:
            self.fault(f"{len(failed)} ordinary requests failed beside the odd ones, first: "
                       f"{failed[0].error}")
        if counted:
            self.fault(f"{counted} {self.balancer.failures_named} for odd requests")

    def odd_fault(self, answer, path):
        """What is wrong with an odd request's answer, or None."""
        status, reason, body = answer
        if status is None:
            return f"no whole answer: {reason}"
        if status in GATEWAY_FAILURES:
            return f"{status} {reason}, no instance answered it"
        if path and (status, body) != (200, self.pages[path]):
            return f"{status} {reason}, body {body[:80]!r}, not the page of {path}"
        return None

    def failover(self):
        name = self.balancer.name
        victim = self.instances[VICTIM - 1]
        sessions = WebSocketSessions(f"ws://{self.address}:{PORT}/", name, LASTING_SESSIONS,
                                     ARRIVAL_EVERY, ARRIVAL_MESSAGES)
        clients = self.clients()
        first = self.opens()
        try:
            sessions.start()
            clients.start()
            time.sleep(WARM_UP)
            before, sent_before = self.opens(), clients.completed()
            time.sleep(STEADY)
            steady, sent_steady = self.opens(), clients.completed()

            victim.kill()
            killed = time.monotonic()
            sessions.arrive()
            time.sleep(DEAD)
            victim_before = self.topology.passive_opens(victim.namespace)
            victim.start()
            restarted = time.monotonic()
            wait_for(lambda: any(s.begun > restarted and victim.traced(s.prefix)
                                 for s in list(sessions.arrivals)),
                     RETURN_TIMEOUT, f"no new session reaches the restarted instance {VICTIM}")
            back = time.monotonic()
            time.sleep(AFTER_RETURN)
            # Each lasting session has echoed since, or ended: waited for, not assumed of the
            # second above, which a loaded machine may leave without an echo of one.
            deadline = time.monotonic() + ECHO_TIMEOUT
            while (not all(s.ended or s.error or (s.echoes and s.echoes[-1] >= back)
                           for s in sessions.lasting)
                   and time.monotonic() < deadline):
                time.sleep(0.05)
        finally:
            clients.stop()
            sessions.stop()
        last = self.opens()
        victim_opens = self.topology.passive_opens(victim.namespace) - victim_before

        requests = sent_steady - sent_before
        upstream = sum(steady[1]) - sum(before[1])
        print(f"{name}: steady, {requests} requests in {STEADY:.0f} s from {KEEPING_CLIENTS} "
              f"keep-alive, {CLOSING_CLIENTS} closing and {UPGRADING_CLIENTS} h2c-asking clients: "
              f"{upstream} upstream connections, "
              f"{upstream / requests:.3f} per request"
              f"{', health checks included' if self.balancer.checks_bodies else ''}; "
              f"{(steady[0] - before[0]) / requests:.3f} client connections per request")
        if self.balancer.reuses_upstream and upstream / requests > MOST_UPSTREAM_PER_REQUEST:
            self.fault(f"{upstream / requests:.3f} upstream connections per request: the instances' "
                       f"connections are not kept")
        sessions_in_all = len(sessions.lasting) + len(sessions.arrivals)
        upstream = sum(last[1]) - sum(first[1])
        print(f"{name}: in all, {len(clients.outcomes)} requests and {sessions_in_all} WebSocket "
              f"sessions: {upstream} upstream connections, "
              f"{upstream / len(clients.outcomes):.3f} per request")

        failed = [o for o in clients.outcomes if o.error]
        # In flight at the kill, or sent before the instance was back.
        meanwhile = [o for o in clients.outcomes if o.done >= killed and o.sent <= back]
        print(f"{name}: instance {VICTIM} killed in mid-traffic, started again {DEAD:.1f} s later, "
              f"took traffic again {back - killed:.1f} s after the kill: {len(meanwhile)} requests "
              f"in flight or sent meanwhile, {sum(1 for o in meanwhile if o.error)} failed; "
              f"{len(clients.outcomes)} requests in all, {len(failed)} failed")
        if failed:
            self.fault(f"{len(failed)} requests failed, first: {failed[0].error}")
        if victim_opens == 0:
            self.fault(f"the restarted instance {VICTIM} accepted no connection")

        survivors, on_victim, ended = 0, 0, 0
        for session in sessions.lasting:
            where = self.located(session)
            if where == VICTIM:
                on_victim += 1
                ended += bool(session.ended or session.error)
            elif where is None:
                self.fault(f"no instance traced session {session.prefix}")
            elif session.ended or session.error:
                self.fault(f"session {session.prefix} on instance {where} ended: "
                           f"{session.ended or session.error}")
            elif not session.echoes or session.echoes[-1] < back:
                self.fault(f"session {session.prefix} on instance {where} stopped echoing")
            else:
                survivors += 1
        broken = [s for s in sessions.arrivals if s.error]
        print(f"{name}: WebSocket: {LASTING_SESSIONS} lasting sessions, {on_victim} on the killed "
              f"instance ({ended} ended), {survivors} on the others kept echoing; "
              f"{len(sessions.arrivals)} new sessions from the kill on, {len(broken)} failed")
        for session in broken:
            self.fault(f"new session {session.prefix} failed: {session.error}")

    def body_check(self):
        """An instance started outside its folder answers every file with the 404 page, status
        200: the check must take it out by its body."""
        broken = self.instances[-1]
        server = list(self.balancer.server_states())[broken.number - 1]
        if not broken.stop():
            self.fault(f"instance {broken.number} did not stop with status 0")
        elsewhere = self.scratch / "no-www"
        elsewhere.mkdir(exist_ok=True)
        broken.start(cwd=elsewhere)
        try:
            with self.topology.entered(self.topology.balancer):
                direct = fetch(broken.address, INSTANCE_PORT, "/hello.txt")
            if direct != (200, NOT_FOUND_PAGE):
                self.fault(f"the instance started outside its folder answers {direct!r}")
            started = time.monotonic()
            wait_for(lambda: self.balancer.server_states()[server].startswith("DOWN"),
                     CHECK_TIMEOUT, f"{server} still in rotation serving the 404 page for its files")
            taken_out = time.monotonic() - started
            wrong = [got for got in (fetch(self.address, PORT, "/hello.txt")
                                     for _ in range(BROKEN_CHECK_REQUESTS))
                     if got != (200, self.pages["/hello.txt"])]
            print(f"{self.balancer.name}: an instance serving the 404 page for its files left the rotation "
                  f"{taken_out:.1f} s after it started; {BROKEN_CHECK_REQUESTS} requests for "
                  f"/hello.txt then, {len(wrong)} answered wrong")
            if wrong:
                self.fault(f"{len(wrong)} requests for /hello.txt answered wrong, first: {wrong[0]!r}")
        finally:
            if not broken.stop():
                self.fault(f"instance {broken.number} did not stop with status 0")
            broken.start()


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    binary = os.path.abspath(sys.argv[1])
    # Where Debian puts the balancers and ip, for the checks here and the commands started.
    os.environ["PATH"] += ":/usr/sbin:/sbin"
    reason = missing_requirement()
    if reason:
        print(f"SKIP: {reason}")
        return 77
    # ctest ends a test that runs too long with SIGTERM: clean up all the same.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("FAIL: stopped by SIGTERM"))
    # Each line as it comes, for a run that hangs or is stopped.
    sys.stdout.reconfigure(line_buffering=True)

    topology = Topology(INSTANCES)
    faults = []
    with tempfile.TemporaryDirectory(prefix="orvane-deploy-") as scratch:
        scratch = Path(scratch)
        instances = []
        try:
            topology.create()
            for number, (namespace, address) in enumerate(
                    zip(topology.instances, topology.instance_addresses), 1):
                instance = Instance(number, binary, namespace, address,
                                    scratch / f"instance{number}", ROOT / "www")
                instance.start()
                instances.append(instance)
            pages = {"/": SITE_PAGE, "/hello.txt": (ROOT / "www" / "hello.txt").read_bytes(),
                     "/nothing": NOT_FOUND_PAGE}
            with topology.entered(topology.client):
                for kind in (Nginx, HAProxy):
                    balancer = kind(topology.balancer, scratch / kind.name,
                                    topology.instance_addresses)
                    faults += Scenario(balancer, topology, instances, pages, scratch).run()
        except (RuntimeError, OSError, subprocess.CalledProcessError) as error:
            faults.append(str(error))
            print(f"FAIL: {error}")
        finally:
            for instance in instances:
                if not instance.stop():
                    faults.append(f"instance {instance.number} did not stop with status 0")
                    print(f"FAIL: instance {instance.number} did not stop with status 0: "
                          f"{instance.diagnostics()}")
            topology.remove()
    print(f"{len(faults)} faults" if faults else "every check passed")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
