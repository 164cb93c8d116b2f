"""Probes that time every answer, in a child process of their own, and the server's loops they land on."""

import json
import os
import selectors
import subprocess
import sys
import time

import machine

from shared.client import connect, percentile
from shared.www import HARNESS, HELLO, PORT, WANTED_DESCRIPTORS, response

PROBE_REQUEST = b"GET /hello.txt HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n"
# How long a probe rests between an answer and its next request: fifty of them stay well within
# what one interpreter can time.
PROBE_PAUSE = 0.002


def steal_since(before):
    steal, total = machine.steal_ticks()
    return 100.0 * (steal - before[0]) / max(1, total - before[1])


def probes_main(count):
    """Child process: `count` keep-alive probes ask for the probe file in a loop until standard
    input ends. Prints their ports once connected, then, as JSON, when each request left and how
    long its answer took. A process of its own, so the clients under test share no interpreter
    with it."""
    machine.raise_descriptor_limit(WANTED_DESCRIPTORS)
    want = response(HELLO, keep_alive=True)
    selector = selectors.DefaultSelector()
    socks = [connect(5.0) for _ in range(count)]
    for i, sock in enumerate(socks):
        sock.setblocking(False)
        selector.register(sock, selectors.EVENT_READ, i)
    selector.register(sys.stdin, selectors.EVENT_READ, None)
    print(" ".join(str(sock.getsockname()[1]) for sock in socks), flush=True)
    sent = [None] * count
    got = [b""] * count
    due = [0.0] * count
    alive = set(range(count))
    samples, wrong = [], []
    told = False
    while alive and not told:
        now = time.monotonic()
        for i in list(alive):
            if sent[i] is None and due[i] <= now:
                sent[i] = now
                try:
                    socks[i].send(PROBE_REQUEST)
                except OSError as error:
                    wrong.append(repr(error))
                    selector.unregister(socks[i])
                    alive.discard(i)
        resting = [due[i] for i in alive if sent[i] is None]
        for key, _ in selector.select(max(0.0, min(resting) - now) if resting else None):
            i = key.data
            if i is None:
                told = True
                continue
            try:
                chunk = socks[i].recv(65536)
            except OSError:
                chunk = b""
            at = time.monotonic()
            got[i] += chunk
            if not chunk or not want.startswith(got[i][:len(want)]):
                wrong.append(repr(got[i][:80]))
                selector.unregister(socks[i])
                alive.discard(i)
            elif len(got[i]) == len(want):
                samples.append((sent[i], at - sent[i], i))
                sent[i], got[i], due[i] = None, b"", at + PROBE_PAUSE
    end = time.monotonic()
    # Requests still unanswered count with what they waited so far.
    waiting = [(sent[i], end - sent[i], i) for i in alive if sent[i] is not None]
    print(json.dumps({"samples": samples + waiting, "wrong": wrong}), flush=True)


class Probes:
    """The probe child: started, asked for its ports, and told to end by the end of its input."""

    def __init__(self, count):
        self.child = subprocess.Popen([sys.executable, HARNESS, "--probes", str(count)],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.ports = [int(port) for port in self.child.stdout.readline().split()]
        self.started = time.monotonic()

    def finish(self):
        try:
            out = self.child.communicate(timeout=30)[0]
        except subprocess.TimeoutExpired:
            self.child.kill()
            out = self.child.communicate()[0]
        try:
            return json.loads(out)
        except ValueError:
            return {"samples": [], "wrong": ["the probes ended without a result"]}


def waits_between(result, begin, end, probes=None):
    """The waits, in seconds, of the requests sent between `begin` and `end` by `probes` (all)."""
    return [wait for sent, wait, i in result["samples"]
            if begin <= sent < end and (probes is None or i in probes)]


def tail_figure(waits):
    return "%.1f / %.1f / %.1f ms" % (percentile(waits, 0.99), percentile(waits, 0.999),
                                      max(waits, default=float("nan")) * 1000)


def short_figure(waits):
    return "%.1f / %.1f ms" % (percentile(waits, 0.99), max(waits, default=float("nan")) * 1000)


def server_loops(pid, ports):
    """Which of the server's event loops watches the server's end of each client port, numbered
    in the order of the loops' epoll descriptors: /proc/net/tcp names the socket of each end, the
    fdinfo of an epoll descriptor the descriptors it watches."""
    peer_of_inode = {}
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == PORT:
                peer_of_inode[int(fields[9])] = int(fields[2].rsplit(":", 1)[1], 16)
    peer_of_fd, polls = {}, []
    for name in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, name))
        except OSError:
            continue
        if target.startswith("socket:[") and int(target[8:-1]) in peer_of_inode:
            peer_of_fd[int(name)] = peer_of_inode[int(target[8:-1])]
        elif target == "anon_inode:[eventpoll]":
            polls.append(int(name))
    loop_of = {}
    for index, poll in enumerate(sorted(polls)):
        try:
            with open("/proc/%d/fdinfo/%d" % (pid, poll)) as info:
                for line in info:
                    if line.startswith("tfd:") and int(line.split()[1]) in peer_of_fd:
                        loop_of[peer_of_fd[int(line.split()[1])]] = index
        except OSError:
            pass
    return {port: loop_of.get(port) for port in ports}
