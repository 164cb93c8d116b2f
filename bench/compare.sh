#!/usr/bin/env bash
# Two builds of the server, before and after a change, in one interleaved run (compare.py), in a
# network namespace of its own: both listen on the fixed port 8080. Builds the benchmark's tools
# in build-release/bench, or reuses them. Run it under flock /tmp/orvane-bench.lock.
# Usage: compare.sh --before PATH --after PATH [--quick] [--rounds N] [--duration S] [--again N]
#   [--only ROWS]
# Results: stdout and bench/out/compare.md (every load generator's output in compare-raw.log).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
tools="$root/build-release/bench"
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))

"$root/scripts/install-deps.sh" bench
(cd "$root" && cmake --preset release >/dev/null &&
  cmake --build --preset release -j "$jobs" --target ws_load >/dev/null)

exec unshare --net env ORVANE_BENCH_NETNS=1 python3 "$here/compare.py" --tools "$tools" --bench-dir "$here" \
  --out "$here/out" "$@"
