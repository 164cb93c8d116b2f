#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset, clang-14) and runs each for FUZZ_SECONDS (default
# 60) on a copy of its seed corpus. Fails when a target crashes, leaks or breaks an invariant; the
# input that did it is kept outside the repository and its path printed.
#   FUZZ_SECONDS=30 fuzz/run.sh            all targets
#   fuzz/run.sh fuzz_dispatch              one target
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${FUZZ_SECONDS:-60}"
build="$root/build-fuzz"
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(fuzz_http_parser fuzz_websocket_reader fuzz_dispatch fuzz_connection)

"$root/scripts/install-deps.sh" fuzz
(cd "$root" && cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j "$(nproc)" >/dev/null)

# Pooled request records live as long as the process, by design.
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"

work="$(mktemp -d "${TMPDIR:-/tmp}/orvane-fuzz.XXXXXX")"
failed=()
printf '%-24s %10s %8s %6s  %s\n' target executions corpus status log
for target in "${targets[@]}"; do
  corpus="$work/$target/corpus"
  artifacts="$work/$target/artifacts"
  mkdir -p "$corpus" "$artifacts"
  # New entries go into the copy; the seeds in the repository stay as written.
  cp "$root/fuzz/corpus/$target/"* "$corpus/"
  log="$work/$target/fuzz.log"
  status=ok
  # The whole connection path takes inputs large enough for header floods and long messages.
  max_len=()
  [ "$target" = fuzz_connection ] && max_len=(-max_len=262144)
  if ! "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      "${max_len[@]}" -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1; then
    status=FAILED
    failed+=("$target")
  fi
  runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1 || echo '?')"
  printf '%-24s %10s %8s %6s  %s\n' "$target" "$runs" "$(ls "$corpus" | wc -l)" "$status" "$log"
done

if [ ${#failed[@]} -ne 0 ]; then
  for target in "${failed[@]}"; do
    echo "--- $target" >&2
    grep -E 'ERROR|invariant|SUMMARY|Test unit written' "$work/$target/fuzz.log" | head -20 >&2 || true
    ls "$work/$target/artifacts" >&2
  done
  exit 1
fi
rm -rf "$work"
