#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, or only the packages named (scripts/setup.sh stress-ng).
# Idempotent; quiet when all are present.
set -euo pipefail
PACKAGES=(build-essential cmake pkg-config ninja-build ccache
  libcurl4-openssl-dev libssl-dev libcrypto++-dev nlohmann-json3-dev zlib1g-dev libsqlite3-dev
  libqrencode-dev libpng-dev libjpeg62-turbo-dev libgif-dev libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev openssl
  clang libclang-rt-dev
  g++-mingw-w64-x86-64-posix)
[ $# -eq 0 ] || PACKAGES=("$@")
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -gt 0 ] || exit 0
echo "setup: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
# Another apt on the machine (its daily update on a fresh machine, another script's install) may hold apt's locks
# for a while: wait up to five minutes for them rather than fail. apt waits for dpkg's lock itself when told to;
# for the package lists' lock it does not, so the update is tried again while that lock is what stops it.
wait_s=300
deadline=$(( $(date +%s) + wait_s ))
until out=$(LC_ALL=C $SUDO apt-get update -qq 2>&1); do
  if ! grep -q "Could not get lock" <<<"$out" || [ "$(date +%s)" -ge "$deadline" ]; then
    echo "$out" >&2
    exit 1
  fi
  sleep 2
done
[ -z "$out" ] || echo "$out" >&2
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout="$wait_s" \
  "${missing[@]}" >/dev/null
