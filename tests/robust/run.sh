#!/usr/bin/env bash
# Runs the fault harness against the built server (build/orvane, or ORVANE_BIN), in a network
# namespace of its own where it may make one, so that the fixed port 8080 clashes with no other
# server on the machine and the harness may set the namespace's limits.
#   tests/robust/run.sh           the full form
#   tests/robust/run.sh --quick   the short form CI runs, a few minutes at most
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if unshare --net true 2>/dev/null; then
  exec unshare --net env ORVANE_ROBUST_NETNS=1 python3 "$here/harness.py" "$@"
fi
echo "no network namespace here: running on the machine's own loopback; port 8080 must be free" >&2
exec python3 "$here/harness.py" "$@"
