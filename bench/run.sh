#!/usr/bin/env bash
# The benchmark against nginx, h2o and a Boost.Beast echo: builds our server in release mode and
# the benchmark's own tools, then runs bench.py in a network namespace of its own, so the fixed
# port 8080 clashes with no other server on the machine. --quick: one short round (~2 minutes).
# Results: stdout, bench/out/results.md and bench/out/ratios.png.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build="$root/build-release"

"$root/scripts/install-deps.sh" bench

(cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release -j "$(nproc)" >/dev/null)

args=(--orvane "$build/orvane" --tools "$build/bench" --bench-dir "$here" --out "$here/out" "$@")
if unshare --net true 2>/dev/null; then
  exec unshare --net env ORVANE_BENCH_NETNS=1 python3 "$here/bench.py" "${args[@]}"
fi
echo "no network namespace here: running on the machine's own loopback; port 8080 must be free" >&2
exec python3 "$here/bench.py" "${args[@]}"
