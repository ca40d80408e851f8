#!/usr/bin/env bash
# Sets up, builds with AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test.
#   scripts/test.sh            the whole suite
#   scripts/test.sh -L pal     only one label (any ctest arguments pass through)
#   scripts/test.sh --tsan     the threaded tests again under ThreadSanitizer (build-tsan/)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

tsan=0
args=()
for a in "$@"; do
  if [ "$a" = "--tsan" ]; then tsan=1; else args+=("$a"); fi
done
jobs=$(nproc)

build_and_test() {
  local dir=$1 sanitize=$2 target=$3; shift 3
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_SANITIZE="$sanitize" -DTW_WERROR=ON >/dev/null
  cmake --build "$dir" -j "$jobs" --target "$target"
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 "$@")
}

build_and_test build address all "${args[@]}"
if [ "$tsan" = 1 ]; then
  build_and_test build-tsan thread tsan_tests -L "tsan" "${args[@]}"
fi
