#!/usr/bin/env python3
"""Fails when a file includes a header of a layer above its own. The build's include paths already
refuse most of these; this also catches relative paths and the tests' own layering."""

import pathlib
import re
import subprocess
import sys

# The floors, lowest first. A file under a floor's prefix (a folder, or the start of file names)
# may include, by a path with a folder in it, only what starts with one of the listed prefixes:
# its own floor and those below it. Files elsewhere (the site, the entry point, the end-to-end
# tests) stand on top and may include anything.
LOOP = ["net/limits.h", "net/loop/"]
MEMORY = LOOP + ["net/memory/"]
STREAM = MEMORY + ["net/stream/"]
WEBSOCKET = STREAM + ["net/websocket/"]
NET = WEBSOCKET + ["net/http/"]
FRAMEWORK_BASE = NET + ["dirs/", "base/", "framework/limits.h"]
# Test helpers that include nothing of the server: a test of any floor may use them.
PLAIN_SUPPORT = ["support/manual_clock.h", "support/requests.h", "support/ws_frames.h"]
ALLOWED = {
    "base/": ["base/"],
    "dirs/": ["dirs/"],
    "net/limits.h": [],
    "net/loop/": LOOP,
    "net/memory/": MEMORY,
    "net/stream/": STREAM,
    "net/websocket/": WEBSOCKET,
    "net/http/": NET,
    "framework/limits.h": [],
    # The static files and the trace are peers below the rest of the framework.
    "framework/static/": FRAMEWORK_BASE + ["framework/static/"],
    "framework/trace/": FRAMEWORK_BASE + ["framework/trace/"],
    "framework/": FRAMEWORK_BASE + ["framework/"],
    "tests/base/": ["base/"],
    "tests/net/": NET + PLAIN_SUPPORT + ["base/", "support/site_pages.h",
                                         "support/fake_transport.h", "support/tcp_pair.h"],
    "tests/framework/": FRAMEWORK_BASE + PLAIN_SUPPORT + [
        "framework/", "support/site_pages.h", "support/fake_transport.h", "support/tcp_pair.h",
        "support/worker_session.h"],
    # The board's store and its reading of posts and queries serve other servers too: they
    # include only each other (and, in angle brackets, the JSON library and the standard one).
    "examples/board/message_": ["message_"],
}
# Under these prefixes every quoted include is checked, with a folder in its path or not.
EVERY_INCLUDE = {"examples/board/message_"}
# Inside a floor, the bottom pieces include only what lies below them: the deadline queue
# nothing, the turn scheduler only the limits, the loop only the deadline queue, its timers, its
# handle, its scheduler, its back end and the limits, a connection's state nothing. (A file's .h and .cpp share the rule, and each may
# include its own header.)
NET_BELOW = {
    "net/memory/memory_budget": ["net/limits.h"],
    "net/loop/deadline_queue": [],
    "net/stream/connection_state": [],
    "net/loop/turn_scheduler": ["net/limits.h"],
    "net/loop/event_loop": ["net/loop/deadline_queue.h", "net/loop/timer_queue.h",
                            "net/loop/loop_handle.h", "net/loop/turn_scheduler.h",
                            "net/loop/loop_backend.h", "net/limits.h"],
}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def layer_of(path):
    matches = [prefix for prefix in ALLOWED if path.startswith(prefix)]
    return max(matches, key=len) if matches else None


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    files = subprocess.run(["git", "ls-files", "*.h", "*.cpp"], cwd=root, check=True,
                           capture_output=True, text=True).stdout.split()
    faults = []
    for name in files:
        layer = layer_of(name)
        stem = name.rsplit(".", 1)[0]
        for number, line in enumerate((root / name).read_text().splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1)
            if ".." in pathlib.PurePosixPath(target).parts:
                faults.append(f"{name}:{number}: relative include {target}")
            elif layer and ("/" in target or layer in EVERY_INCLUDE) and \
                    not any(target.startswith(p) for p in ALLOWED[layer]):
                faults.append(f"{name}:{number}: {layer} may not include {target}")
            elif stem in NET_BELOW and target.startswith("net/") and target != stem + ".h" and \
                    target not in NET_BELOW[stem]:
                faults.append(f"{name}:{number}: {stem} lies below {target}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
