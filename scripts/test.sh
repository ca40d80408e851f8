#!/usr/bin/env bash
# Sets up, builds with AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test.
#   scripts/test.sh            the whole suite
#   scripts/test.sh -L pal     only one label (any ctest arguments pass through)
#   scripts/test.sh --tsan     the threaded tests again under ThreadSanitizer (build-tsan/)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
. scripts/build-config.sh

tsan=0
args=()
for a in "$@"; do
  if [ "$a" = "--tsan" ]; then tsan=1; else args+=("$a"); fi
done
jobs=$(nproc)

# Called as `build_and_test ... || status=$?`, where set -e does not act: each step returns its own failure.
build_and_test() {
  local dir=$1 sanitize=$2 target=$3; shift 3
  tw_configure "$dir" "$sanitize" || return
  cmake --build "$dir" -j "$jobs" --target "$target" || return
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  # TSAN_OPTIONS, with the suppressions file, come from the tests themselves (cmake/tw.cmake).
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 "$@")
}

# Both stages run whatever the first one found; the script fails at the end if either did.
address=0
build_and_test build address all "${args[@]}" || address=$?
thread=0
if [ "$tsan" = 1 ]; then
  build_and_test build-tsan thread tsan_tests -L "tsan" "${args[@]}" || thread=$?
fi
[ "$address" -eq 0 ] || echo "test: the AddressSanitizer build or its tests failed (status $address; see above)" >&2
[ "$thread" -eq 0 ] || echo "test: the ThreadSanitizer build or its tests failed (status $thread; see above)" >&2
[ "$address" -eq 0 ] && [ "$thread" -eq 0 ]
