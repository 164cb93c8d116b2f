"""One instance of the stock server in a namespace of its own."""

import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

PORT = 8080
START_TIMEOUT = 10.0
# The server looks for a key once a second, and its tear-down may take up to 3 s more.
STOP_TIMEOUT = 20.0
# /proc/net/tcp: a socket of local address 0.0.0.0:8080 in state LISTEN.
LISTENING = ("00000000:%04X" % PORT, "0A")


class Instance:
    """The built binary in `namespace`, working in `workdir`, which holds a copy of the site's
    www/; standard input a pipe of the test's, stopped by one byte on it. Its trace (standard
    output) and diagnostics gather in files beside www/ across restarts."""

    def __init__(self, number, binary, namespace, address, workdir, www):
        self.number = number
        self.binary = binary
        self.namespace = namespace
        self.address = address
        self.workdir = Path(workdir)
        self.workdir.mkdir()
        shutil.copytree(www, self.workdir / "www")
        self.stdout_path = self.workdir / "stdout.txt"
        self.stderr_path = self.workdir / "stderr.txt"
        self.process = None

    def start(self, cwd=None):
        """From `cwd` instead of the working directory, for an instance started in the wrong place."""
        with open(self.stdout_path, "ab") as out, open(self.stderr_path, "ab") as err:
            # setpriv ends the server should this process die (SIGKILL is not caught), and execs
            # it like `ip netns exec` does, so the pid is the server's own.
            self.process = subprocess.Popen(
                ["ip", "netns", "exec", self.namespace,
                 "setpriv", "--pdeathsig", "KILL", self.binary],
                cwd=cwd or self.workdir, stdin=subprocess.PIPE, stdout=out, stderr=err)
        deadline = time.monotonic() + START_TIMEOUT
        while not self.listening():
            if self.process.poll() is not None:
                raise RuntimeError(f"instance {self.number} exited with status "
                                   f"{self.process.returncode}: {self.diagnostics()}")
            if time.monotonic() > deadline:
                raise RuntimeError(f"instance {self.number} does not listen after {START_TIMEOUT:.0f} s")
            time.sleep(0.01)

    def listening(self):
        try:
            table = Path(f"/proc/{self.process.pid}/net/tcp").read_text()
        except OSError:
            return False
        return any(line.split()[1:4:2] == list(LISTENING) for line in table.splitlines()[1:])

    def kill(self):
        os.kill(self.process.pid, signal.SIGKILL)
        self.process.wait()

    def stop(self):
        """A key press, as a user stops it; True when it ended with status 0 in time."""
        process, self.process = self.process, None
        if process is None or process.poll() is not None:
            return process is None
        try:
            process.stdin.write(b"q")
            process.stdin.close()
        except BrokenPipeError:
            pass
        try:
            return process.wait(STOP_TIMEOUT) == 0
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            return False

    def traced(self, needle):
        """True once a WebSocket message starting with `needle` was traced here."""
        return b"payload is:" + needle.encode() in self.stdout_path.read_bytes()

    def diagnostics(self):
        return self.stderr_path.read_text(errors="replace")[-400:]
