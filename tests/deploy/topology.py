"""The network namespaces of one run: a balancer in the middle, linked by a veth pair to a client
and by one to each instance. Every address exists only inside them, and the namespace the test
starts in gets no link, address or route."""

import contextlib
import ctypes
import os
import secrets
import signal
import subprocess

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def ip(*args):
    result = subprocess.run(["ip", *args], capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"ip {' '.join(args)}: {result.stderr.strip()}")
    return result.stdout


def _setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "setns")


class Topology:
    """Balancer 10.77.0.1 towards the client 10.77.0.2; 10.77.N.1 towards instance N at
    10.77.N.2; one /24 per link."""

    def __init__(self, instances):
        # Unique, so that runs side by side, or a run that died before it could clean up, never
        # meet.
        tag = f"orvane-deploy-{os.getpid()}-{secrets.token_hex(3)}"
        self.balancer = f"{tag}-balancer"
        self.client = f"{tag}-client"
        self.instances = [f"{tag}-instance{n}" for n in range(1, instances + 1)]
        self.balancer_address = "10.77.0.1"
        self.instance_addresses = [f"10.77.{n}.2" for n in range(1, instances + 1)]
        self._created = []

    def create(self):
        for name in (self.balancer, self.client, *self.instances):
            ip("netns", "add", name)
            self._created.append(name)
            ip("-n", name, "link", "set", "lo", "up")
        self._link(self.client, "client", "10.77.0.2", self.balancer_address)
        for n, (name, address) in enumerate(zip(self.instances, self.instance_addresses), 1):
            self._link(name, f"instance{n}", address, f"10.77.{n}.1")

    def _link(self, far, near_device, far_address, near_address):
        # Both ends are made inside the namespaces: the starting namespace never holds either.
        ip("-n", self.balancer, "link", "add", near_device, "type", "veth",
           "peer", "name", "eth0", "netns", far)
        ip("-n", self.balancer, "address", "add", f"{near_address}/24", "dev", near_device)
        ip("-n", far, "address", "add", f"{far_address}/24", "dev", "eth0")
        ip("-n", self.balancer, "link", "set", near_device, "up")
        ip("-n", far, "link", "set", "eth0", "up")

    def remove(self):
        """Ends what still runs in the namespaces (only this run's processes can be there), then
        deletes them, which takes their links along."""
        for name in reversed(self._created):
            pids = subprocess.run(["ip", "netns", "pids", name], capture_output=True,
                                  text=True).stdout.split()
            for pid in map(int, pids):
                if pid != os.getpid():
                    with contextlib.suppress(ProcessLookupError):
                        os.kill(pid, signal.SIGKILL)
            subprocess.run(["ip", "netns", "delete", name], capture_output=True)
        self._created.clear()

    @contextlib.contextmanager
    def entered(self, name):
        """This thread, and the threads it starts meanwhile, in namespace `name`."""
        home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        target = os.open(f"/run/netns/{name}", os.O_RDONLY)
        try:
            _setns(target)
            try:
                yield
            finally:
                _setns(home)
        finally:
            os.close(target)
            os.close(home)

    @staticmethod
    def passive_opens(name):
        """TCP connections accepted in namespace `name` since it was made."""
        snmp = subprocess.run(["ip", "netns", "exec", name, "cat", "/proc/net/snmp"],
                              capture_output=True, text=True, check=True).stdout
        names, values = [line.split()[1:] for line in snmp.splitlines() if line.startswith("Tcp:")]
        return int(values[names.index("PassiveOpens")])
