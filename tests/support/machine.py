"""What the fault harness and the benchmarks read of the machine, and how they set up the network
namespace their run.sh enters: written once for tests/robust, bench and bench/loops.
Python standard library only."""

import os
import resource
import subprocess

# A namespace's own settings for many short connections and thousands arriving at once: client
# ports above the servers' own (a closed client socket never keeps a server from binding), ports
# in TIME_WAIT reused, and deep accept queues.
NAMESPACE_SETTINGS = (("net.ipv4.ip_local_port_range", "10000 65000"), ("net.ipv4.tcp_tw_reuse", "1"),
                      ("net.core.somaxconn", "65535"), ("net.ipv4.tcp_max_syn_backlog", "65535"))


def setup_namespace(marker):
    """Inside a network namespace of the script's own, which its run.sh enters with `marker` set
    to 1 in the environment: loopback up and NAMESPACE_SETTINGS. Elsewhere nothing, as those
    settings would be the machine's. Returns whether it was in one."""
    if os.environ.get(marker) != "1":
        return False
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    for key, value in NAMESPACE_SETTINGS:
        subprocess.run(["sysctl", "-q", "-w", f"{key}={value}"], stderr=subprocess.DEVNULL)
    return True


def raise_descriptor_limit(wanted=0):
    """Both descriptor limits of this process to `wanted` where it may raise its hard limit (as
    root), else to the hard limit; the processes it starts inherit them."""
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(wanted, hard),) * 2)
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def cpu_ticks():
    """The ticks of every cpu line of /proc/stat so far ('cpu' for the whole machine, then
    'cpu0', ...): user, nice, system, idle, iowait, irq, softirq, steal. Guest time is counted
    inside user already, so these eight are every tick."""
    ticks = {}
    with open("/proc/stat") as stat:
        for line in stat:
            if line.startswith("cpu"):
                fields = line.split()
                ticks[fields[0]] = [int(value) for value in fields[1:9]]
    return ticks


def steal_ticks():
    """(steal, all) ticks of the whole machine so far."""
    fields = cpu_ticks()["cpu"]
    return fields[7], sum(fields)
