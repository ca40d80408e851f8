# Sourced by scripts/test.sh and scripts/demo.sh: the one configuration of a build folder, so that running one
# script after the other rebuilds nothing the first built (any other flag would recompile every object).
#   tw_configure DIR SANITIZE    SANITIZE: address (build/) or thread (build-tsan/)
tw_configure() {
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_SANITIZE="$2" -DTW_WERROR=ON >/dev/null
}
