#!/usr/bin/env bash
# Runs the fault harness against the built server (build/orvane, or ORVANE_BIN), in a network
# namespace of its own where it may make one, so that the fixed port 8080 clashes with no other
# server on the machine and the harness may set the namespace's limits.
#   tests/robust/run.sh           the full form
#   tests/robust/run.sh --quick   the short form CI runs, a few minutes at most
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# The machine's TCP memory limits, which a namespace cannot read (the harness reports against them).
tcp_mem="$(cat /proc/sys/net/ipv4/tcp_mem 2>/dev/null || true)"
if unshare --net true 2>/dev/null; then
  exec unshare --net env ORVANE_ROBUST_NETNS=1 ORVANE_TCP_MEM="$tcp_mem" python3 "$here/harness.py" "$@"
fi
echo "no network namespace here: running on the machine's own loopback; port 8080 must be free" >&2
exec python3 "$here/harness.py" "$@"
