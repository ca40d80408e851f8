#!/usr/bin/env bash
# scripts/debian13.sh takes its archives from apt's sources: each case is a set of source files under a directory
# apt is pointed at (APT_CONFIG, apt's own setting), and what --archives says of them. The addresses are of the
# reserved .test domain.
set -uo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
# This machine's own release counts as a Debian release only on Debian.
codename=$(. /etc/os-release && [ "${ID:-}" = debian ] && echo "${VERSION_CODENAME:-}")

# case NAME: a fresh apt directory; the files of the case are written into $etc afterwards.
fresh() {
  etc=$work/$1/etc
  mkdir -p "$etc/sources.list.d" "$etc/apt.conf.d"
  printf 'Dir::Etc "%s/";\n' "$etc" >"$work/$1/apt.conf"
  export APT_CONFIG=$work/$1/apt.conf
}
# expect NAME STATUS TEXT...: --archives exits with STATUS and its output (both streams) holds every TEXT line.
expect() {
  local name=$1 status=$2 out rc t; shift 2
  out=$(env -u TW_DEBIAN13_MIRROR -u TW_DEBIAN13_SECURITY TW_DEBIAN13_DIR="$work/none" \
    ${MIRROR:+TW_DEBIAN13_MIRROR=$MIRROR} ${SECURITY:+TW_DEBIAN13_SECURITY=$SECURITY} \
    bash "$script" --archives 2>&1)
  rc=$?
  if [ "$rc" -ne "$status" ]; then
    echo "FAIL $name: status $rc, expected $status; it said:"; echo "$out"; failures=$((failures + 1)); return
  fi
  for t in "$@"; do
    if ! grep -qF -- "$t" <<<"$out"; then
      echo "FAIL $name: expected \"$t\"; it said:"; echo "$out"; failures=$((failures + 1)); return
    fi
  done
  echo "ok   $name"
}

fresh deb822
cat >"$etc/sources.list.d/nodesource.sources" <<'S'
Types: deb
URIs: https://node.test/node_20.x
Suites: nodistro
Components: main
S
cat >"$etc/sources.list.d/debian.sources" <<'S'
# Switched off: the entry below it holds.
Types: deb
URIs: http://off.test/debian
Suites: trixie
Enabled: no

Types: deb-src
URIs: http://src.test/debian
Suites: trixie

Types: deb deb-src
URIs: cdrom:/media/disc/
 http://mirror.test/debian
Suites: stable stable-updates
Components: main

Types: deb
# A comment inside a stanza does not end it.
uris:	http://security.test/debian-security
Suites: stable-security
S
expect "deb822: disabled, source-only, third-party and cdrom entries are passed over" 0 \
  "the Debian archive is http://mirror.test/debian (from $etc/sources.list.d/debian.sources)" \
  "the security archive is http://security.test/debian-security (from $etc/sources.list.d/debian.sources)"

fresh one-line
cat >"$etc/sources.list" <<'S'
# deb http://commented.test/debian trixie main
deb-src http://src.test/debian trixie main
deb [ arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg ] http://mirror.test/debian trixie main
deb [arch=amd64] http://security.test/debian-security trixie-security main # the security suite
S
expect "one-line sources.list with options" 0 \
  "the Debian archive is http://mirror.test/debian (from $etc/sources.list)" \
  "the security archive is http://security.test/debian-security (from $etc/sources.list)"

fresh order
echo "deb http://first.test/debian trixie-updates main" >"$etc/sources.list"
echo "deb http://second.test/debian trixie main" >"$etc/sources.list.d/a.list"
printf 'Types: deb\nURIs: http://third.test/debian\nSuites: sid\n' >"$etc/sources.list.d/b.sources"
echo "deb http://ignored.test/debian trixie main" >"$etc/sources.list.d/c.list.disabled"
expect "apt's order: sources.list before sources.list.d; other names are not read" 0 \
  "the Debian archive is http://first.test/debian (from $etc/sources.list)" \
  "name no Debian security archive"

if [ -n "$codename" ]; then
  fresh codename
  printf 'Types: deb\nURIs: http://mirror.test/debian\nSuites: %s %s-updates\n\n' "$codename" "$codename" \
    >"$etc/sources.list.d/debian.sources"
  printf 'Types: deb\nURIs: http://security.test/debian-security\nSuites: %s-security\n' "$codename" \
    >>"$etc/sources.list.d/debian.sources"
  printf 'deb http://vendor.test/apt vendor-%s main\n' "$codename" >"$etc/sources.list.d/vendor.list"
  expect "this machine's release ($codename)" 0 \
    "the Debian archive is http://mirror.test/debian" "the security archive is http://security.test/debian-security"
fi

fresh other-distribution
echo "deb http://ubuntu.test/ubuntu jammy main" >"$etc/sources.list"
echo "deb http://ubuntu.test/ubuntu jammy-security main" >>"$etc/sources.list"
expect "another distribution's archive is none" 1 "name no Debian archive" "TW_DEBIAN13_MIRROR" "TW_DEBIAN13_SECURITY"

fresh empty
expect "no sources at all" 1 "name no Debian archive" "TW_DEBIAN13_MIRROR" "TW_DEBIAN13_SECURITY" \
  "Nothing was removed"
MIRROR=http://set.test/debian expect "no sources, the archive set" 0 \
  "the Debian archive is http://set.test/debian (from TW_DEBIAN13_MIRROR)" "name no Debian security archive"

fresh overridden
echo "deb http://mirror.test/debian trixie main" >"$etc/sources.list"
echo "deb http://security.test/debian-security trixie-security main" >>"$etc/sources.list"
MIRROR=http://set.test/debian SECURITY=http://set.test/security expect "the variables win over the sources" 0 \
  "the Debian archive is http://set.test/debian (from TW_DEBIAN13_MIRROR)" \
  "the security archive is http://set.test/security (from TW_DEBIAN13_SECURITY)"

# Without an archive a rebuild stops before it removes the root or fetches: debootstrap, sudo and chroot here only
# leave a mark.
fresh rebuild
mkdir -p "$work/fake" "$work/d/root"
touch "$work/d/root/.made" "$work/d/root/kept"
for tool in debootstrap sudo chroot unshare apt-get; do
  printf '#!/bin/sh\ntouch "%s/called-%s"\nexit 1\n' "$work" "$tool" >"$work/fake/$tool"
  chmod +x "$work/fake/$tool"
done
out=$(env -u TW_DEBIAN13_MIRROR -u TW_DEBIAN13_SECURITY PATH="$work/fake:$PATH" TW_DEBIAN13_DIR="$work/d" \
  bash "$script" --rebuild -- true 2>&1)
rc=$?
called=$(cd "$work" && ls -d called-* 2>/dev/null)
if [ "$rc" -ne 1 ] || [ ! -e "$work/d/root/kept" ] || [ -n "$called" ] || ! grep -qF "name no Debian archive" <<<"$out"
then
  echo "FAIL --rebuild with no archive: status $rc, root kept: $([ -e "$work/d/root/kept" ] && echo yes || echo no)," \
    "called: ${called:-nothing}; it said:"
  echo "$out"
  failures=$((failures + 1))
else
  echo "ok   --rebuild with no archive stops and keeps the root"
fi

[ "$failures" -eq 0 ]
