#!/usr/bin/env bash
# Runs .ci/run as CI does (on a clean clone of this checkout's committed HEAD), but on Debian 13 (trixie): inside a
# Debian 13 root made with debootstrap from Debian's packages and nothing else, so that the project is tried on the
# current stable release as well as on the Debian 12 that CI runs. Not a step of .ci/run, which it would make twice
# as long. Needs root (debootstrap, chroot, mounts) and a Debian archive.
#
#   scripts/debian13.sh                    .ci/run in the root (made first when there is none)
#   scripts/debian13.sh --rebuild          a fresh root and an empty ccache first: a cold run, as on a new machine
#   scripts/debian13.sh [--rebuild] -- CMD [ARG...]
#                                          CMD in the clean clone instead of .ci/run, e.g. -- scripts/soak.sh --tsan
#   scripts/debian13.sh --archives         the archives a new root would be made from, and where each was found
#
# The archives come from this machine's own apt sources: the files apt reads (sources.list, then sources.list.d's
# one-line .list and deb822 .sources files), in apt's order. The Debian archive is the first enabled "deb" entry
# for a Debian release (trixie, stable, testing, unstable, sid, oldstable or this machine's own release, also with
# -updates, -backports or -proposed-updates); the security archive is the first for such a release's -security
# suite. TW_DEBIAN13_MIRROR and TW_DEBIAN13_SECURITY override them. debootstrap fetches from the Debian archive, and
# the new root's apt sources are trixie and trixie-updates there and trixie-security on the security archive (none,
# said as such, when there is no security archive). With no Debian archive the script stops before it removes or
# fetches anything. A root already made keeps the sources it was made with.
#
# The root and its ccache stay outside the clone between runs, in $TW_DEBIAN13_DIR (default
# /var/tmp/tarnwick-debian13: root/ and ccache/), so a second run is warm: the packages scripts/setup.sh installed
# are still in the root and ccache has the objects. Each run clones afresh to root/ci/<time>/ and removes the clone
# before it. The root's /proc, /sys, /dev, /dev/pts and /dev/shm exist only in the run's own mount namespace, and
# any process still running in the root when the run ends is killed. The root shares this machine's network.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
dir=$(realpath -m "${TW_DEBIAN13_DIR:-/var/tmp/tarnwick-debian13}")
root=$dir/root

args=("$@")
rebuild=0
show=0
cmd=(bash .ci/run)
while [ $# -gt 0 ]; do
  case $1 in
    --rebuild) rebuild=1; shift ;;
    --archives) show=1; shift ;;
    --) shift; [ $# -gt 0 ] && cmd=("$@"); break ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "debian13: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done

# Every enabled "deb" entry of this machine's apt sources, in apt's order, one line per URI and suite: FILE URI SUITE.
apt_entries() {
  local list=/etc/apt/sources.list parts=/etc/apt/sources.list.d/ f
  # Where apt itself looks (its configuration can move both).
  if command -v apt-config >/dev/null; then
    eval "$(apt-config shell list Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d 2>/dev/null)"
  fi
  for f in "$list" "${parts%/}"/*; do
    [ -f "$f" ] || continue
    case $f in
      *.sources)
        # deb822: stanzas apart by blank lines, "Field: value" with indented continuation lines, # comments.
        awk -v file="$f" '
          function flush(  n, m, i, j, u, s) {
            if ((types " ") ~ / deb / && tolower(enabled) != "no") {
              n = split(uris, u, " "); m = split(suites, s, " ")
              for (i = 1; i <= n; i++) for (j = 1; j <= m; j++) print file, u[i], s[j]
            }
            types = uris = suites = enabled = key = ""
          }
          { gsub(/\t/, " ") }
          /^#/ { next }
          /^ *$/ { flush(); next }
          /^ / { value = $0 }
          /^[^ ]/ { c = index($0, ":"); if (c == 0) { key = ""; next }
                    key = tolower(substr($0, 1, c - 1)); value = substr($0, c + 1) }
          key == "types" { types = types " " value }
          key == "uris" { uris = uris " " value }
          key == "suites" { suites = suites " " value }
          key == "enabled" { gsub(/ /, "", value); enabled = value }
          END { flush() }' "$f" ;;
      "$list"|*.list)
        # One-line: deb [options] URI SUITE [COMPONENT...]; the options may hold spaces inside their brackets.
        awk -v file="$f" '
          { sub(/#.*/, ""); if ($1 != "deb") next
            i = 2
            if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
            if (i + 1 <= NF) print file, $i, $(i + 1) }' "$f" ;;
    esac
  done
}

# Sets mirror and security (empty when there is none) and where each came from: the variables, else apt's sources.
find_archives() {
  local releases="trixie stable testing unstable sid oldstable" id="" codename="" file uri suite base
  if [ -r /etc/os-release ]; then
    id=$(. /etc/os-release && echo "${ID:-}")
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  fi
  # Another distribution's release is another distribution's archive.
  if [ "$id" = debian ] && [ -n "$codename" ]; then releases="$releases $codename"; fi
  mirror=${TW_DEBIAN13_MIRROR:-} mirror_from=TW_DEBIAN13_MIRROR
  security=${TW_DEBIAN13_SECURITY:-} security_from=TW_DEBIAN13_SECURITY
  while read -r file uri suite; do
    # What debootstrap can fetch from: not cdrom:, nor apt's own mirror+ and tor+ methods.
    case $uri in http://*|https://*|ftp://*|file:/*) ;; *) continue ;; esac
    base=${suite%-security}
    if [ "$base" != "$suite" ]; then
      if [ -z "$security" ] && [[ " $releases " == *" $base "* ]]; then security=$uri security_from=$file; fi
    else
      base=${suite%-updates}; base=${base%-proposed}; base=${base%-backports}
      if [ -z "$mirror" ] && [[ " $releases " == *" $base "* ]]; then mirror=$uri mirror_from=$file; fi
    fi
  done < <(apt_entries)
}

no_security() {
  echo "debian13: this machine's apt sources name no Debian security archive and TW_DEBIAN13_SECURITY is not set:" \
    "the root gets no trixie-security suite"
}

# The archives are found before anything is removed, so that a machine without one keeps its root.
if [ "$show" = 1 ] || [ "$rebuild" = 1 ] || [ ! -e "$root/.made" ]; then
  find_archives
  if [ -z "$mirror" ]; then
    echo "debian13: this machine's apt sources name no Debian archive to make the root from; set" \
      "TW_DEBIAN13_MIRROR to one, and TW_DEBIAN13_SECURITY to its security archive. Nothing was removed." >&2
    exit 1
  fi
fi
if [ "$show" = 1 ]; then
  echo "debian13: the Debian archive is $mirror (from $mirror_from)"
  if [ -n "$security" ]; then echo "debian13: the security archive is $security (from $security_from)"; else no_security; fi
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  pass=("TW_DEBIAN13_DIR=$dir")
  for v in TW_DEBIAN13_MIRROR TW_DEBIAN13_SECURITY APT_CONFIG; do
    if [ -n "${!v:-}" ]; then pass+=("$v=${!v}"); fi
  done
  exec sudo "${pass[@]}" "$0" "${args[@]}"
fi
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
  bash "$repo/scripts/setup.sh" debootstrap
  echo "debian13: making a Debian 13 root with debootstrap from $mirror (from $mirror_from; a few minutes)"
  if [ -n "$security" ]; then echo "debian13: its security suite comes from $security (from $security_from)"; else no_security; fi
  rm -rf "$dir/root.new"
  mkdir -p "$dir"
  debootstrap trixie "$dir/root.new" "$mirror" >"$dir/debootstrap.log" 2>&1 || {
    tail -20 "$dir/debootstrap.log" >&2
    echo "debian13: debootstrap failed; its log is $dir/debootstrap.log" >&2
    exit 1
  }
  # What the installer leaves and debootstrap does not: the release's update and security suites, and /etc/hosts.
  {
    echo "deb $mirror trixie main"
    echo "deb $mirror trixie-updates main"
    if [ -n "$security" ]; then echo "deb $security trixie-security main"; fi
  } >"$dir/root.new/etc/apt/sources.list"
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
