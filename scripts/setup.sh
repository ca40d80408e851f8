#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent; quiet when all are present.
set -euo pipefail
PACKAGES=(build-essential cmake pkg-config ninja-build ccache
  libcurl4-openssl-dev libssl-dev libcrypto++-dev nlohmann-json3-dev zlib1g-dev libsqlite3-dev
  libqrencode-dev libpng-dev libjpeg62-turbo-dev libgif-dev libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev openssl
  clang libclang-rt-dev
  g++-mingw-w64-x86-64-posix)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
