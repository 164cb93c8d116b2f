#!/usr/bin/python3
"""Builds the example site and the message board out of tree, as a user of the framework would,
and asks them with real clients.

    examples_test.py BUILD_DIR SOURCE_DIR

Installs the framework from BUILD_DIR into a scratch prefix (cmake --install), then builds
SOURCE_DIR/examples and SOURCE_DIR/examples/board three ways each: with find_package(orvane)
against that prefix, with pkg-config against it, and with FetchContent from the clone at
SOURCE_DIR (its last commit). Each binary is started in a working directory holding a copy of its
www/, on a port it chooses, asked with http.client and websockets (the board by board_test.smoke),
and stopped with a byte on its standard input.
"""

import asyncio
import http.client
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import board_test

JOBS = "4"
START_TIMEOUT = 10


def run(*command, **options):
    print("+", " ".join(str(part) for part in command), flush=True)
    subprocess.run([str(part) for part in command], check=True, **options)


class Site:
    """A site to build: its folder below the source tree, its binary, its sources, the pkg-config
    packages it needs besides orvane, and how to ask it (binary, www)."""

    def __init__(self, folder, name, sources, packages, ask):
        self.folder, self.name, self.sources, self.packages, self.ask = \
            folder, name, sources, packages, ask


def build_with_cmake(site, source, build, *settings):
    run("cmake", "-S", source, "-B", build, "-DCMAKE_BUILD_TYPE=Release", *settings,
        stdout=subprocess.DEVNULL)
    run("cmake", "--build", build, "-j", JOBS, stdout=subprocess.DEVNULL)
    return build / site.name


def build_with_pkg_config(site, source, build, prefix):
    environment = dict(os.environ, PKG_CONFIG_PATH=str(prefix / "lib" / "pkgconfig"))
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "orvane", *site.packages],
                           env=environment, check=True, capture_output=True,
                           text=True).stdout.split()
    build.mkdir(parents=True)
    binary = build / site.name
    run(os.environ.get("CXX", "c++"), "-std=c++20", "-O2", "-o", binary,
        *(source / name for name in site.sources), *flags)
    return binary


def start(binary, workdir):
    server = subprocess.Popen([str(binary), "0"], cwd=workdir, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    line = server.stdout.readline().decode()
    found = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
    if not found:
        server.kill()
        raise AssertionError(f"no address announced: {line!r} {server.stderr.read()!r}")
    return server, int(found.group(1))


def get(port, path, keep_alive=False):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    headers = {"Connection": "Keep-Alive"} if keep_alive else {}
    connection.request("GET", path, headers=headers)
    response = connection.getresponse()
    answer = (response.status, response.getheader("X-Site"), response.read())
    connection.close()
    return answer


async def shout(port, message):
    import websockets
    async with websockets.connect(f"ws://127.0.0.1:{port}/") as socket:
        await socket.send(message)
        return await asyncio.wait_for(socket.recv(), 5)


def ask_board(binary, www):
    with tempfile.TemporaryDirectory(prefix="orvane-board-run-") as workdir:
        shutil.copytree(www, Path(workdir) / "www")
        board_test.smoke(binary, "www", workdir)
    print(f"ok: {binary}")


def check(binary, www):
    with tempfile.TemporaryDirectory(prefix="orvane-example-run-") as workdir:
        shutil.copytree(www, Path(workdir) / "www")
        server, port = start(binary, workdir)
        try:
            about = (Path(www) / "about.txt").read_bytes()
            cases = [
                ("/", (200, "example", None)),
                ("/hello", (200, "example", b"Hello, world!\n")),
                ("/hello/reader", (200, "example", b"Hello, reader!\n")),
                ("/about.txt", (200, None, about)),
                ("/missing", (200, None, None)),
            ]
            for path, (status, site, body) in cases:
                got = get(port, path, keep_alive=path == "/about.txt")
                assert got[0] == status and got[1] == site, (binary, path, got)
                assert body is None or got[2] == body, (binary, path, got)
            assert b"Example site" in get(port, "/")[2]
            assert b"Nothing here" in get(port, "/missing")[2]
            try:
                import websockets  # noqa: F401
            except ImportError:
                print("websockets is missing: the WebSocket handler goes unchecked")
            else:
                assert asyncio.run(shout(port, "quiet please")) == "QUIET PLEASE"
        finally:
            try:
                server.stdin.write(b"q")
                server.stdin.close()
            except BrokenPipeError:
                pass
            status = server.wait(timeout=10)
        assert status == 0, f"{binary} stopped with status {status}: {server.stderr.read()!r}"
    print(f"ok: {binary}")


SITES = [
    Site("examples", "example_site", ["main.cpp", "example_site.cpp"], [], check),
    Site("examples/board", "board",
         ["main.cpp", "board_site.cpp", "long_poll.cpp", "message_store.cpp",
          "message_input.cpp", "message_query.cpp"], ["nlohmann_json"], ask_board),
]


def check_optimised_without_build_type(source, build, clone, commit):
    """Fetched by a project that sets no build type, the framework's own sources still compile
    with the release flags, and the project's own as the project has them."""
    run("cmake", "-S", source, "-B", build, f"-DORVANE_GIT={clone}", f"-DORVANE_TAG={commit}",
        "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON", stdout=subprocess.DEVNULL)
    commands = json.loads((build / "compile_commands.json").read_text())
    own = [c for c in commands if Path(c["file"]).is_relative_to(source)]
    framework = [c for c in commands if not Path(c["file"]).is_relative_to(source)]
    assert framework and own, "the compile commands name both"
    for command in framework:
        assert "-O3" in command["command"].split(), f"not optimised: {command['file']}"
    for command in own:
        assert "-O3" not in command["command"].split(), f"optimised: {command['file']}"


def main():
    build_dir, source_dir = Path(sys.argv[1]), Path(sys.argv[2])
    head = subprocess.run(["git", "-C", source_dir, "rev-parse", "HEAD"],
                          capture_output=True, text=True)
    with tempfile.TemporaryDirectory(prefix="orvane-examples-") as scratch:
        scratch = Path(scratch)
        prefix = scratch / "prefix"
        run("cmake", "--install", build_dir, "--prefix", prefix, stdout=subprocess.DEVNULL)

        for site in SITES:
            source = source_dir / site.folder
            builds = scratch / site.name
            binaries = [
                build_with_cmake(site, source, builds / "found", f"-DCMAKE_PREFIX_PATH={prefix}"),
                build_with_pkg_config(site, source, builds / "pkg-config", prefix),
            ]
            if head.returncode == 0:
                fetched = builds / "fetched"
                binaries.append(build_with_cmake(site, source, fetched, f"-DORVANE_GIT={source_dir}",
                                                 f"-DORVANE_TAG={head.stdout.strip()}"))
                # Added by another project, the framework brings no tests of its own.
                assert not (fetched / "_deps" / "orvane-build" / "tests").exists()
            else:
                print(f"{source_dir} is no git clone: the FetchContent build is left out")

            for binary in binaries:
                site.ask(binary, source / "www")

        if head.returncode == 0:
            check_optimised_without_build_type(source_dir / "examples", scratch / "no-build-type",
                                               source_dir, head.stdout.strip())


if __name__ == "__main__":
    main()
