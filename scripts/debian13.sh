#!/usr/bin/env bash
# Runs .ci/run as CI does (on a clean clone of this checkout's committed HEAD), but on Debian 13 (trixie): inside a
# Debian 13 root made with debootstrap from Debian's packages and nothing else, so that the project is tried on the
# current stable release as well as on the Debian 12 that CI runs. Not a step of .ci/run, which it would make twice
# as long. Needs root (debootstrap, chroot, mounts) and Debian's archive.
#
#   scripts/debian13.sh                    .ci/run in the root (made first when there is none)
#   scripts/debian13.sh --rebuild          a fresh root and an empty ccache first: a cold run, as on a new machine
#   scripts/debian13.sh [--rebuild] -- CMD [ARG...]
#                                          CMD in the clean clone instead of .ci/run, e.g. -- scripts/soak.sh --tsan
#
# The root and its ccache stay outside the clone between runs, in $TW_DEBIAN13_DIR (default
# /var/tmp/tarnwick-debian13: root/ and ccache/), so a second run is warm: the packages scripts/setup.sh installed
# are still in the root and ccache has the objects. Each run clones afresh to root/ci/<time>/ and removes the clone
# before it. The root's /proc, /sys, /dev, /dev/pts and /dev/shm exist only in the run's own mount namespace, and
# any process still running in the root when the run ends is killed. The root shares this machine's network.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
dir=$(realpath -m "${TW_DEBIAN13_DIR:-/var/tmp/tarnwick-debian13}")
mirror=${TW_DEBIAN13_MIRROR:-http://deb.debian.org/debian}
root=$dir/root
if [ "$(id -u)" -ne 0 ]; then exec sudo TW_DEBIAN13_DIR="$dir" TW_DEBIAN13_MIRROR="$mirror" "$0" "$@"; fi

rebuild=0
cmd=(bash .ci/run)
while [ $# -gt 0 ]; do
  case $1 in
    --rebuild) rebuild=1; shift ;;
    --) shift; [ $# -gt 0 ] && cmd=("$@"); break ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "debian13: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
start=$(date +%s)
# A root still mounted somewhere (a run killed from outside its namespace cannot leave one, but be sure) is never
# removed: rm would reach into the mounted /dev.
mounted() { findmnt -rn -o TARGET | grep -q "^$root/"; }

if [ "$rebuild" = 1 ] && [ -e "$dir" ]; then
  if mounted; then echo "debian13: something is still mounted under $root; not removing it" >&2; exit 1; fi
  echo "debian13: removing the root and its ccache"
  rm -rf "$root" "$dir/ccache" "$dir/root.new"
fi

if [ ! -e "$root/.made" ]; then
  if ! command -v debootstrap >/dev/null; then
    echo "debian13: installing debootstrap"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
  fi
  echo "debian13: making a Debian 13 root with debootstrap from $mirror (a few minutes)"
  rm -rf "$dir/root.new"
  mkdir -p "$dir"
  debootstrap trixie "$dir/root.new" "$mirror" >"$dir/debootstrap.log" 2>&1 || {
    tail -20 "$dir/debootstrap.log" >&2
    echo "debian13: debootstrap failed; its log is $dir/debootstrap.log" >&2
    exit 1
  }
  # What the installer leaves and debootstrap does not: the release's update and security suites, and /etc/hosts.
  cat >"$dir/root.new/etc/apt/sources.list" <<EOF
deb $mirror trixie main
deb $mirror trixie-updates main
deb http://deb.debian.org/debian-security trixie-security main
EOF
  echo tarnwick-debian13 >"$dir/root.new/etc/hostname"
  cat >"$dir/root.new/etc/hosts" <<'EOF'
127.0.0.1	localhost
127.0.1.1	tarnwick-debian13
::1	localhost ip6-localhost ip6-loopback
ff02::1	ip6-allnodes
ff02::2	ip6-allrouters
EOF
  touch "$dir/root.new/.made"
  mv "$dir/root.new" "$root"
fi
cp /etc/resolv.conf "$root/etc/resolv.conf"
mkdir -p "$dir/ccache" "$root/root/.cache/ccache"

# A clean clone of what is committed, at a new path every run as on CI.
rm -rf "$root/ci"
clone=/ci/$(date +%Y%m%d-%H%M%S)
git clone -q --no-local "$repo" "$root$clone"
echo "debian13: $(git -C "$root$clone" log -1 --format='%h %s' | cut -c1-100)"
echo "debian13: running ${cmd[*]} in $clone inside $root"

# Processes left in the root (a service a failed test did not stop) go with the run.
kill_leftovers() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && kill -9 "${p#/proc/}" 2>/dev/null
  done
  return 0
}
trap kill_leftovers EXIT

rc=0
unshare --mount --propagation private -- bash -euo pipefail -c '
  root=$1 ccache=$2 clone=$3; shift 3
  mount -t proc proc "$root/proc"
  mount -t sysfs -o ro sysfs "$root/sys"
  # A /dev of its own, as a container has: the usual device nodes, a private pty instance and shared memory.
  mount -t tmpfs -o mode=755,nosuid tmpfs "$root/dev"
  for n in null zero full random urandom tty; do
    touch "$root/dev/$n"
    mount --bind "/dev/$n" "$root/dev/$n"
  done
  mkdir -p "$root/dev/pts" "$root/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$root/dev/pts"
  ln -s pts/ptmx "$root/dev/ptmx"
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/dev/shm"
  ln -s /proc/self/fd "$root/dev/fd"
  ln -s /proc/self/fd/0 "$root/dev/stdin"
  ln -s /proc/self/fd/1 "$root/dev/stdout"
  ln -s /proc/self/fd/2 "$root/dev/stderr"
  mount --bind "$ccache" "$root/root/.cache/ccache"
  exec env -i HOME=/root USER=root LOGNAME=root TERM="${TERM:-dumb}" LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    chroot "$root" bash -c "cd \"\$0\" && exec \"\$@\"" "$clone" "$@"
' _ "$root" "$dir/ccache" "$clone" "${cmd[@]}" || rc=$?

echo "debian13: ${cmd[*]} ended with status $rc after $(( $(date +%s) - start )) s (the clone is $root$clone)"
exit "$rc"
