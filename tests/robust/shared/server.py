"""The server process: started in a scratch directory, watched, stopped by its key."""

import os
import resource
import socket
import subprocess
import time

from shared.www import CLK_TCK, HOST, PORT


class Server:
    """The built binary in a scratch directory with its own www/, stopped through its stdin."""

    def __init__(self, binary, workdir, nofile=None):
        self.binary = binary
        self.workdir = workdir
        self.nofile = nofile
        self.proc = None
        self.stderr_path = os.path.join(workdir, "stderr-%s.log" % (nofile or "default"))

    def start(self):
        # Other test runs share the fixed port; give them a moment to finish.
        deadline = time.monotonic() + 120
        while True:
            with socket.socket() as probe:
                if probe.connect_ex((HOST, PORT)) != 0:
                    break
            if time.monotonic() > deadline:
                raise SystemExit("port %d is already in use; stop whatever listens there" % PORT)
            time.sleep(0.5)
        limit = self.nofile

        def preexec():
            if limit:
                # Both limits: the server raises its soft limit to the hard one.
                resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

        self.stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([self.binary], cwd=self.workdir, stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=self.stderr,
                                     preexec_fn=preexec)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise SystemExit("server exited at start-up with status %s" % self.proc.returncode)
            with socket.socket() as probe:
                if probe.connect_ex((HOST, PORT)) == 0:
                    return self
            time.sleep(0.05)
        self.kill()
        raise SystemExit("server did not listen on port %d within 10 s" % PORT)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        """Presses the key; True when the server exited cleanly on its own."""
        if self.proc is None:
            return True
        clean = False
        if self.alive():
            try:
                self.proc.stdin.write(b"q")
                self.proc.stdin.flush()
            except OSError:
                pass
            try:
                clean = self.proc.wait(timeout=5) == 0
            except subprocess.TimeoutExpired:
                self.kill()
        self.stderr.close()
        self.proc = None
        return clean

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.proc.pid) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK

    def rss_mib(self):
        with open("/proc/%d/status" % self.proc.pid) as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        return 0.0

    def open_sockets(self):
        # Sockets tell of connections, and open files of downloads; the event loops' own
        # descriptors and the standard streams stay as they are.
        count = 0
        for fd in os.listdir("/proc/%d/fd" % self.proc.pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (self.proc.pid, fd))
            except OSError:
                continue
            count += target.startswith("socket:") or "/www/" in target
        return count

    def stderr_lines(self):
        self.stderr.flush()
        with open(self.stderr_path, "rb") as log:
            return log.read().splitlines()
