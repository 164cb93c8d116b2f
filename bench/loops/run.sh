#!/usr/bin/env bash
# Builds the event-loop prototypes (release, -O2) and runs bench.py in a network namespace of its
# own, so that ports 9001 and up (and 8080 for --real) clash with nothing on the machine.
# Options go to bench.py: --rounds N, --duration S, --cases ka64,ka256,pipe16,close,
# --servers NAMES, --real PATH (the real server's binary), --h2o, --server-cores LIST,
# --load-cores LIST, --load-threads N, --strace CASES, --out DIR.
# Results: stdout, out/results.md, out/results.json, out/raw.log (every wrk output).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"

"$root/scripts/install-deps.sh" bench
missing=()
[ -e /usr/include/liburing.h ] || missing+=(liburing-dev)
command -v strace >/dev/null || missing+=(strace)
if [ ${#missing[@]} -ne 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing: ${missing[*]}; install them with: sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake -S "$here" -B "$here/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$here/build" -j "$(nproc)" >/dev/null

exec unshare --net env LOOPS_NETNS=1 python3 "$here/bench.py" --build "$here/build" "$@"
