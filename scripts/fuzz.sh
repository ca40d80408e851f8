#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer (build-fuzz/, only what the targets link) and runs each one for a
# bounded time. Skipped, with a note, when clang++ is not installed.
#   scripts/fuzz.sh                     every target for 20 seconds, half as many at a time as there are cores
#                                       (at least two)
#   scripts/fuzz.sh 300                 every target for five minutes
#   scripts/fuzz.sh 60 message_id       only the named targets
#   FUZZ_JOBS=3 scripts/fuzz.sh         three targets at a time (FUZZ_BUILD_JOBS: compile jobs, default all)
# The run fails when a target crashes, hangs (10 s on one input) or runs out of memory. The input that did it is
# written to fuzz/regressions/<target>/ (crash-<hash>, timeout-<hash>, oom-<hash>): fix the fault, rename the
# input by what it shows and commit it; the test build replays every kept input (ctest -L fuzz). New inputs the
# fuzzer finds stay in build-fuzz/corpus/<target>/ and carry over to the next local run.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
[ $# -gt 0 ] && shift
cores=$(nproc)
jobs=${FUZZ_JOBS:-$((cores > 4 ? cores / 2 : 2))}
if ! command -v clang++ >/dev/null 2>&1 || ! command -v clang >/dev/null 2>&1; then
  echo "fuzz: clang is not installed; the fuzz targets were not built or run" >&2
  exit 0
fi
if [ ! -f "$(clang -print-resource-dir)/lib/linux/libclang_rt.fuzzer-$(uname -m).a" ]; then
  echo "fuzz: clang's libFuzzer runtime is not installed (Debian: libclang-rt-dev); nothing was run" >&2
  exit 0
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "${FUZZ_BUILD_JOBS:-$(nproc)}" --target fuzz_targets

mkdir -p build-fuzz/logs
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_target() {
  local t=$1 rc=0
  mkdir -p "build-fuzz/corpus/$t" "fuzz/regressions/$t"
  # New inputs go to the first directory; the kept seeds and regressions are read, never written. Inputs stay
  # within 4 KiB, so one large kept input does not slow every run (ctest replays it whole).
  "build-fuzz/bin/fuzz_$t" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="fuzz/regressions/$t/" "build-fuzz/corpus/$t" "fuzz/corpus/$t" "fuzz/regressions/$t" \
    >"build-fuzz/logs/$t.log" 2>&1 || rc=$?
  echo "$rc" >"build-fuzz/logs/$t.rc"
}

for t in "${targets[@]}"; do
  [ -x "build-fuzz/bin/fuzz_$t" ] || { echo "fuzz: no target $t" >&2; exit 2; }
  rm -f "build-fuzz/logs/$t.rc"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_target "$t" &
done
wait

failed=0
for t in "${targets[@]}"; do
  rc=$(cat "build-fuzz/logs/$t.rc" 2>/dev/null || echo 99)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "build-fuzz/logs/$t.log" | tail -1)
  if [ "$rc" = 0 ]; then
    printf 'fuzz: %-22s ok      %s runs in %ss\n' "$t" "${runs:-?}" "$seconds"
  else
    failed=1
    printf 'fuzz: %-22s FAILED  (exit %s, log build-fuzz/logs/%s.log)\n' "$t" "$rc" "$t"
    grep -E 'ERROR:|runtime error|SUMMARY|Test unit written|artifact_prefix' "build-fuzz/logs/$t.log" | head -8 | sed 's/^/    /'
  fi
done
exit $failed
