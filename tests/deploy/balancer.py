"""The real nginx and HAProxy, each run in the balancer's namespace with a configuration made from
its template in deploy/: the template's instance addresses replaced by the test's, and only what
a run directory needs (pid file, logs, a control socket) added around it."""

import csv
import io
import signal
import socket
import subprocess
import time
from pathlib import Path

DEPLOY = Path(__file__).resolve().parents[2] / "deploy"
# The instance addresses the templates ship with, in order.
TEMPLATE_INSTANCES = ("192.0.2.11:8080", "192.0.2.12:8080", "192.0.2.13:8080")
START_TIMEOUT = 10.0
STOP_TIMEOUT = 10.0


def from_template(name, replacements):
    """deploy/`name` with each key replaced by its value; each key must be there exactly once, so
    a template that changed shape fails here rather than running with the wrong addresses."""
    text = (DEPLOY / name).read_text()
    for old, new in replacements.items():
        if text.count(old) != 1:
            raise RuntimeError(f"deploy/{name} holds {old!r} {text.count(old)} times, not once")
        text = text.replace(old, new)
    return text


class Balancer:
    """One balancer process in the foreground, stopped by its pid."""

    name = ""
    stop_signal = signal.SIGTERM
    # Whether its configuration keeps upstream connections for the next request.
    reuses_upstream = False
    # Whether it checks the instances actively, by a body.
    checks_bodies = False
    # Its logs in the run directory, shown when a check fails.
    logs = ()
    # What failures_counted() counts.
    failures_named = ""

    def __init__(self, namespace, run_dir, instance_addresses):
        self.namespace = namespace
        self.run = Path(run_dir)
        self.run.mkdir()
        self.addresses = dict(zip(TEMPLATE_INSTANCES, (f"{a}:8080" for a in instance_addresses)))
        self.process = None

    def write_config(self):
        raise NotImplementedError

    def command(self):
        raise NotImplementedError

    def start(self, address, port):
        """Returns once it accepts connections at address:port, seen from this thread."""
        self.write_config()
        with open(self.run / "stderr.txt", "ab") as err:
            self.process = subprocess.Popen(
                ["ip", "netns", "exec", self.namespace, "setpriv", "--pdeathsig", "KILL",
                 *self.command()],
                cwd=self.run, stdin=subprocess.DEVNULL, stdout=err, stderr=err)
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            if self.process.poll() is not None:
                raise RuntimeError(f"{self.name} exited with status {self.process.returncode}: "
                                   f"{self.log_tail()}")
            try:
                socket.create_connection((address, port), timeout=1).close()
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError(f"{self.name} does not listen after {START_TIMEOUT:.0f} s")
                time.sleep(0.02)

    def stop(self):
        process, self.process = self.process, None
        if process is None or process.poll() is not None:
            return
        process.send_signal(self.stop_signal)
        try:
            process.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()

    def failures_counted(self):
        """How often so far it took an answer, or the lack of one, for an instance's failure."""
        raise NotImplementedError

    def log_tail(self):
        return "\n".join((self.run / name).read_text(errors="replace")[-1500:]
                         for name in self.logs if (self.run / name).exists())


class Nginx(Balancer):
    name = "nginx"
    reuses_upstream = True
    # Finishes the requests in progress, then ends the workers too.
    stop_signal = signal.SIGQUIT
    logs = ("stderr.txt", "error.log")
    failures_named = "instances taken out"

    def failures_counted(self):
        # With max_fails=1, each failed attempt takes its instance out, and says so as a warning.
        log = self.run / "error.log"
        return log.read_text(errors="replace").count("upstream server temporarily disabled")

    def write_config(self):
        (self.run / "site.conf").write_text(from_template("nginx-site.conf", self.addresses))
        run = self.run
        (run / "nginx.conf").write_text(f"""daemon off;
master_process on;
worker_processes 2;
user root root;
pid {run}/nginx.pid;
error_log {run}/error.log notice;
events {{
    worker_connections 1024;
}}
http {{
    access_log {run}/access.log;
    client_body_temp_path {run}/client_body;
    proxy_temp_path {run}/proxy;
    fastcgi_temp_path {run}/fastcgi;
    uwsgi_temp_path {run}/uwsgi;
    scgi_temp_path {run}/scgi;
    include {run}/site.conf;
}}
""")

    def command(self):
        return ["nginx", "-p", str(self.run), "-c", str(self.run / "nginx.conf"),
                "-e", str(self.run / "error.log")]


class HAProxy(Balancer):
    """Sends no Connection value the instances keep a connection for (see deploy/haproxy.cfg)."""

    name = "haproxy"
    checks_bodies = True
    logs = ("stderr.txt",)

    def write_config(self):
        replacements = dict(self.addresses)
        replacements["log /dev/log local0"] = "log stderr format raw local0"
        (self.run / "haproxy.cfg").write_text(from_template("haproxy.cfg", replacements))
        # A second global section adds to the first: the control socket that tells which
        # instances the checks hold up, and fewer threads than this shared machine's cores.
        (self.run / "run.cfg").write_text(f"""global
    stats socket {self.run}/control.sock mode 600 level admin
    nbthread 2
""")

    def command(self):
        return ["haproxy", "-db", "-f", str(self.run / "haproxy.cfg"), "-f", str(self.run / "run.cfg"),
                "-p", str(self.run / "haproxy.pid")]

    failures_named = "retries and redispatches"

    def stats(self):
        """The rows of "show stat": the frontend, each server, the backend."""
        with socket.socket(socket.AF_UNIX) as control:
            control.settimeout(5)
            control.connect(str(self.run / "control.sock"))
            control.sendall(b"show stat\n")
            chunks = []
            while chunk := control.recv(65536):
                chunks.append(chunk)
        return list(csv.DictReader(io.StringIO(b"".join(chunks).decode().lstrip("# "))))

    def server_states(self):
        """{server name: its state as the checks see it, "UP" or "DOWN" and the like}."""
        return {row["svname"]: row["status"] for row in self.stats()
                if row["svname"] not in ("FRONTEND", "BACKEND")}

    def failures_counted(self):
        # Only the checks take an instance out; a request that found no answer goes again.
        backend = next(row for row in self.stats() if row["svname"] == "BACKEND")
        return int(backend["wretr"] or 0) + int(backend["wredis"] or 0)
