"""The kernel's TCP memory and counters, read from /proc, and the namespace's sysctls."""

import os
import subprocess


def tcp_memory_mib():
    """What the machine's TCP sockets hold, all network namespaces together (/proc/net/sockstat)."""
    with open("/proc/net/sockstat") as stat:
        for line in stat:
            if line.startswith("TCP:"):
                fields = line.split()
                return int(fields[fields.index("mem") + 1]) * os.sysconf("SC_PAGE_SIZE") / 1024 ** 2
    return 0.0


def tcp_pressure_mib():
    """Where the machine's TCP enters memory pressure (tcp_mem's middle value), or nan where it is
    unknown: only the machine's first namespace has tcp_mem, so run.sh passes it on."""
    try:
        pages = os.environ.get("ORVANE_TCP_MEM") or open("/proc/sys/net/ipv4/tcp_mem").read()
        return int(pages.split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1024 ** 2
    except (OSError, IndexError, ValueError):
        return float("nan")


def netstat_counter(name):
    """A TcpExt counter of the namespace so far (/proc/net/netstat)."""
    with open("/proc/net/netstat") as stat:
        lines = [line.split() for line in stat if line.startswith("TcpExt:")]
    return int(lines[1][lines[0].index(name)])


def listen_drops():
    """Connections the namespace's listening sockets dropped so far, a full accept queue's among
    them: a dropped connect is tried again a second later."""
    return netstat_counter("ListenDrops")


def kernel_counters():
    """The namespace's entries into TCP memory pressure and its retransmitted segments so far. The
    pressure itself is the machine's (tcp_mem has no namespace of its own): it is counted where
    the socket that met it lives."""
    with open("/proc/net/snmp") as stat:
        lines = [line.split() for line in stat if line.startswith("Tcp:")]
    return netstat_counter("TCPMemoryPressures"), int(lines[1][lines[0].index("RetransSegs")])


def tcp_under_pressure():
    """Whether the machine's TCP is in memory pressure now (/proc/net/protocols)."""
    with open("/proc/net/protocols") as protocols:
        for line in protocols:
            fields = line.split()
            if fields[:1] == ["TCP"]:
                return fields[4] == "yes"
    return False


def set_sysctls(values):
    """Sets the namespace's `values` ((key, value) pairs); returns the ones they replaced."""
    before = []
    for key, value in values:
        with open("/proc/sys/" + key.replace(".", "/")) as f:
            before.append((key, " ".join(f.read().split())))
        subprocess.run(["sysctl", "-q", "-w", "%s=%s" % (key, value)], check=True)
    return before
