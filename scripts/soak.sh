#!/usr/bin/env bash
# Runs the suite again and again on a machine kept busy, to find tests that fail only now and then. Not run by CI.
#   scripts/soak.sh                  the AddressSanitizer suite 10 times in a row at ctest -j12, beside stress-ng
#   scripts/soak.sh --tsan           the ThreadSanitizer set (ctest -L tsan in build-tsan/) instead
#   SOAK_RUNS=20 SOAK_JOBS=16 SOAK_LOAD=0 scripts/soak.sh -R qr_   20 runs, 16 at a time, no extra load, only
#                                    the tests whose names match (other arguments go to ctest)
# It stops at the first run that fails and keeps that run's output in build*/soak/run-N.log; the exit status is that
# run's. stress-ng keeps every core busy (SOAK_LOAD workers, default one per core) for as long as the runs go on.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/setup.sh stress-ng
. scripts/build-config.sh

dir=build sanitize=address target=all label=()
if [ "${1:-}" = "--tsan" ]; then
  shift
  dir=build-tsan sanitize=thread target=tsan_tests label=(-L tsan)
fi
runs=${SOAK_RUNS:-10}
jobs=${SOAK_JOBS:-12}
load=${SOAK_LOAD:-$(nproc)}

tw_configure "$dir" "$sanitize"
cmake --build "$dir" -j "$(nproc)" --target "$target"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

stress=""
if [ "$load" -gt 0 ]; then
  stress-ng --cpu "$load" --timeout 0 --quiet &
  stress=$!
  trap 'kill "$stress" 2>/dev/null; wait "$stress" 2>/dev/null || true' EXIT
fi
mkdir -p "$dir/soak"
for ((i = 1; i <= runs; ++i)); do
  start=$(date +%s)
  rc=0
  log="$dir/soak/run-$i.log"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 1200 "${label[@]}" "$@") >"$log" 2>&1 || rc=$?
  echo "soak: run $i of $runs: $(grep -E 'tests passed|tests failed' "$log" | tail -1) in $(($(date +%s) - start)) s"
  if [ "$rc" -ne 0 ]; then
    grep -E '^\s*[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess aborted|Exception)' "$log" || true
    echo "soak: run $i failed; its output is $log"
    exit "$rc"
  fi
done
echo "soak: $runs runs in a row passed"
