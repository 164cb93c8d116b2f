#!/usr/bin/env bash
# Runs the fault harness against the built server (build/orvane, or ORVANE_BIN).
#   tests/robust/run.sh           the full form
#   tests/robust/run.sh --quick   the short form CI runs, a few minutes at most
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exec python3 "$here/harness.py" "$@"
