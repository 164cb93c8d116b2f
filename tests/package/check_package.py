#!/usr/bin/python3
"""Checks the Debian packages that `make package` made.

    check_package.py PACKAGE_DIR

- orvane: exactly the server, its unit and the sample site; dependencies computed (the shared
  libraries the server links); the unit verified by systemd-analyze (skipped with a line where
  systemd is not installed); then the package unpacked into a scratch root (dpkg-deb -x) and its
  server started as the unit starts it: the unit's ExecStart in its WorkingDirectory, standard
  input /dev/null, an unprivileged user, and asked over HTTP and WebSocket; stopped as systemd
  stops it, with SIGTERM.
- orvane-dev: the headers under include/orvane, the four libraries, the CMake package files and
  the pkg-config file, and the -dev packages of what its headers include as dependencies; the
  example site builds on it, unpacked, with find_package(orvane).

As root it runs in a network namespace of its own, so the server's fixed port 8080 clashes with
nothing; otherwise port 8080 must be free.
"""

import base64
import configparser
import hashlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
PORT = 8080
NOBODY = 65534
SITE_PAGE_LENGTH = 185


def fail(message):
    print(f"FAIL: {message}")
    sys.exit(1)


def contents(deb):
    listing = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], check=True,
                             capture_output=True).stdout
    names = subprocess.run(["tar", "-t"], input=listing, check=True,
                           capture_output=True).stdout.decode().split()
    return {name[1:] for name in names if not name.endswith("/")}


def field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", deb, name], check=True, capture_output=True,
                          text=True).stdout.strip()


def read_unit(text):
    unit = configparser.ConfigParser(strict=False, interpolation=None)
    unit.optionxform = str
    unit.read_string(text)
    return unit


def check_server_files(deb):
    www = sorted(p.relative_to(ROOT / "www").as_posix() for p in (ROOT / "www").rglob("*")
                 if p.is_file())
    wanted = {"/usr/bin/orvane", "/usr/lib/systemd/system/orvane.service"}
    wanted |= {f"/usr/share/orvane/www/{name}" for name in www}
    got = contents(deb)
    if got != wanted:
        fail(f"orvane holds {sorted(got)}, not {sorted(wanted)}")
    print(f"orvane files: {sorted(got)}")

    depends = field(deb, "Depends")
    print(f"orvane depends: {depends}")
    for library in ("libc6", "libstdc++6", "libssl", "libhttp-parser", "liburing"):
        if library not in depends:
            fail(f"orvane does not depend on {library}: {depends}")


def check_development_files(deb):
    got = contents(deb)
    headers = {f"/usr/include/orvane/{p.relative_to(ROOT).as_posix()}"
               for layer in ("base", "dirs", "net", "framework") for p in (ROOT / layer).glob("*.h")}
    headers.add("/usr/include/orvane/framework/version.h")
    missing = sorted(headers - got)
    if missing:
        fail(f"orvane-dev lacks {missing}")
    libraries = [name for name in got if name.endswith(".a")]
    cmake = [name for name in got if "/cmake/orvane/" in name]
    pkg_config = [name for name in got if name.endswith("/pkgconfig/orvane.pc")]
    if len(libraries) != 4 or not pkg_config or not any(n.endswith("/orvaneConfig.cmake") for n in cmake):
        fail(f"orvane-dev holds {sorted(got - headers)}")
    depends = field(deb, "Depends")
    print(f"orvane-dev: {len(headers)} headers, {sorted(libraries + cmake + pkg_config)}")
    print(f"orvane-dev depends: {depends}")
    for package in ("libhttp-parser-dev", "libssl-dev", "libboost", "liburing-dev"):
        if package not in depends:
            fail(f"orvane-dev does not depend on {package}: {depends}")


def build_example_on(deb, scratch):
    """The example site, built with find_package against the unpacked orvane-dev."""
    root = scratch / "dev-root"
    subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
    build = scratch / "example"
    for command in (["cmake", "-S", ROOT / "examples", "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                     f"-DCMAKE_PREFIX_PATH={root}/usr"],
                    ["cmake", "--build", build, "-j", "4"]):
        result = subprocess.run(command, capture_output=True, text=True)
        if result.returncode != 0:
            fail(f"the example does not build on orvane-dev: {result.stdout}{result.stderr}")
    print("orvane-dev: the example site builds on it with find_package(orvane)")


def verify_unit(unit_text, scratch):
    if not shutil.which("systemd-analyze"):
        print("SKIP: systemd-analyze is not installed: the unit goes unverified")
        return
    # Verified as installed, with its programs where the scratch root holds them.
    copy = scratch / "verify" / "orvane.service"
    copy.parent.mkdir()
    copy.write_text(unit_text.replace("ExecStart=/", f"ExecStart={scratch}/root/")
                             .replace("WorkingDirectory=/", f"WorkingDirectory={scratch}/root/"))
    result = subprocess.run(["systemd-analyze", "verify", str(copy)], capture_output=True,
                            text=True)
    if result.returncode != 0 or result.stderr.strip() or result.stdout.strip():
        fail(f"systemd-analyze verify: {result.returncode} {result.stdout}{result.stderr}")
    print("systemd-analyze verify: clean")


def request(raw):
    with socket.create_connection(("127.0.0.1", PORT), timeout=5) as sock:
        sock.sendall(raw)
        chunks = []
        while chunk := sock.recv(65536):
            chunks.append(chunk)
    return b"".join(chunks)


def websocket_echo(message):
    key = base64.b64encode(os.urandom(16)).decode()
    with socket.create_connection(("127.0.0.1", PORT), timeout=5) as sock:
        sock.sendall(f"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += sock.recv(1)
        accept = base64.b64encode(hashlib.sha1(
            (key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
        if not head.startswith(b"HTTP/1.1 101 ") or accept not in head:
            fail(f"no WebSocket handshake: {head!r}")
        mask = os.urandom(4)
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(message))
        sock.sendall(bytes([0x81, 0x80 | len(message)]) + mask + payload)
        echo = b""
        while len(echo) < 2 + len(message):
            echo += sock.recv(64)
        return echo


def start_as_unit(unit, root):
    service = unit["Service"]
    command = [str(root) + part if part.startswith("/") else part
               for part in service["ExecStart"].split()]
    workdir = Path(str(root) + service["WorkingDirectory"])
    if service.get("StandardInput") != "null" or service.get("Restart") != "on-failure":
        fail(f"the unit's StandardInput and Restart are {dict(service)}")
    if service.get("DynamicUser") != "yes" and not service.get("User"):
        fail("the unit runs the server as root")
    demote = {}
    if os.geteuid() == 0:
        # As a dynamic user: no name, no groups, no privilege.
        demote = {"user": NOBODY, "group": NOBODY, "extra_groups": []}
    server = subprocess.Popen(command, cwd=workdir, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, **demote)
    deadline = time.monotonic() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
            return server
        except OSError:
            if server.poll() is not None or time.monotonic() > deadline:
                server.kill()
                fail(f"the unpacked server does not listen: {server.communicate()}")
            time.sleep(0.05)


def run_unpacked(deb, unit, scratch):
    root = scratch / "root"
    subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
    # The unprivileged user must be able to reach the site, as under /usr.
    for path in [scratch, *root.rglob("*")]:
        if path.is_dir():
            path.chmod(0o755)
    server = start_as_unit(unit, root)
    try:
        hello = (ROOT / "www" / "hello.txt").read_bytes()
        got = request(b"GET /hello.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        wanted = b"HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: %d\r\n\r\n%s" % (
            len(hello), hello)
        if got != wanted:
            fail(f"GET /hello.txt gave {got!r}")
        page = request(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        if b"Content-Length: %d\r\n" % SITE_PAGE_LENGTH not in page:
            fail(f"GET / gave {page!r}")
        if websocket_echo(b"from the package") != b"\x81\x10from the package":
            fail("no WebSocket echo")
        print("unpacked server: answers /hello.txt, / and a WebSocket echo")
    finally:
        server.send_signal(signal.SIGTERM)
        out, err = server.communicate(timeout=10)
    if server.returncode != -signal.SIGTERM:
        fail(f"the server did not stop on SIGTERM: {server.returncode} {err!r}")
    trace = b"frame enter of type:1\npayload is:from the package\n"
    if trace not in out:
        fail(f"no trace on standard output: {out!r}")


def main():
    package_dir = Path(sys.argv[1]).resolve()
    if os.geteuid() == 0 and not os.environ.get("ORVANE_CHECK_NETNS"):
        # A namespace of its own, with only loopback.
        os.execvp("unshare", ["unshare", "--net", "sh", "-c",
                              'ip link set lo up && ORVANE_CHECK_NETNS=1 exec "$0" "$@"',
                              sys.executable, *sys.argv])
    server_deb = next(package_dir.glob("orvane_*.deb"), None)
    development_deb = next(package_dir.glob("orvane-dev_*.deb"), None)
    if not server_deb or not development_deb:
        fail(f"no orvane and orvane-dev packages in {package_dir}")
    check_server_files(server_deb)
    check_development_files(development_deb)
    with tempfile.TemporaryDirectory(prefix="orvane-package-") as scratch:
        scratch = Path(scratch)
        unit_text = subprocess.run(
            ["sh", "-c", f'dpkg-deb --fsys-tarfile "{server_deb}" | '
                         'tar -xO ./usr/lib/systemd/system/orvane.service'],
            check=True, capture_output=True, text=True).stdout
        unit = read_unit(unit_text)
        run_unpacked(server_deb, unit, scratch)
        verify_unit(unit_text, scratch)
        build_example_on(development_deb, scratch)
    print("package check: ok")


if __name__ == "__main__":
    main()
