#!/usr/bin/env bash
# Compiles every source of the system (src/ and definitions/) for Windows x64 with MinGW-w64, against
# MinGW-w64's own Windows headers instead of pal: the system's code is Windows code and must not lean on
# anything that pal provides and Windows does not. Each source becomes an object file that is thrown away;
# nothing is linked or run for Windows. Warnings count as failures, as in the Linux build.
#
#   scripts/windows-check.sh              every source
#   scripts/windows-check.sh FILE...      only these sources (paths from the repository root)
#
# Headers besides MinGW-w64's:
#   - nlohmann, Crypto++ and OpenSSL: the Debian packages' header trees, linked one by one into a scratch
#     folder, so that /usr/include itself (glibc's headers) is never searched. OpenSSL's configuration
#     header is per-architecture: the check uses Debian's x86-64 one with Windows x64's integer model
#     (SIXTY_FOUR_BIT instead of SIXTY_FOUR_BIT_LONG, as OpenSSL's own mingw64 target has), since `long`
#     is 32-bit there.
#   - cpr: its interface as standins/cpr declares it.
#   - Windows SDK headers that MinGW-w64 lacks: pal's copy of just those (BORROWED), searched after
#     MinGW-w64's own headers, and only for a MinGW-w64 without its own (MinGW-w64 12 has credentialprovider.h).
#     tpmvscmgr.h is listed ahead: it is used as soon as pal has it.
#   - Windows SDK headers that MinGW-w64 ships without what the system uses (AHEAD): pal's copy, searched
#     before MinGW-w64's own headers (certenroll.h: MinGW-w64's has the enumerations but no interfaces).
#   - Constants that the Windows SDK's headers declare and MinGW-w64's lack (SDK_GAPS: the header, the name, the
#     SDK's value): a wrapper of that header in the scratch folder includes MinGW-w64's and then defines the name
#     if it is still undefined, so the name exists only where its header is included, and a MinGW-w64 that has
#     it keeps its own.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

CXX=${TW_MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
BORROWED=(credentialprovider.h tpmvscmgr.h)
AHEAD=(certenroll.h pal/certenroll.h)
SDK_GAPS=("wincred.h CRED_PACK_WOW_BUFFER 0x2"
          "cryptuiapi.h CRYPTUI_DISABLE_HTMLLINK 0x00010000")
# The system's header folders, for "..." includes only (after the including file's own folder).
PROJECT_DIRS=(definitions src/support src/*/)

if ! command -v "$CXX" >/dev/null; then
  echo "windows-check: $CXX not found (scripts/setup.sh installs g++-mingw-w64-x86-64-posix)" >&2
  exit 2
fi

# A fixed scratch folder under the tree (ignored by git), so that ccache finds the same paths every run;
# TW_WINDOWS_CHECK_DIR names another, for a second check of the same tree at once (with another MinGW-w64).
scratch=${TW_WINDOWS_CHECK_DIR:-$root/build-windows-check}
rm -rf "$scratch"
mkdir -p "$scratch/include/openssl" "$scratch/borrowed" "$scratch/ahead/pal" "$scratch/gaps" "$scratch/obj" \
  "$scratch/log"

# Third-party headers.
ln -s /usr/include/nlohmann "$scratch/include/nlohmann"
ln -s "$(readlink -f /usr/include/cryptopp)" "$scratch/include/cryptopp"
ln -s /usr/include/openssl/* "$scratch/include/openssl/"
ossl_conf=/usr/include/$(gcc -print-multiarch)/openssl/configuration.h
ln -s "$(dirname "$ossl_conf")/opensslconf.h" "$scratch/include/openssl/opensslconf.h"
if ! grep -q '^# *define SIXTY_FOUR_BIT_LONG$' "$ossl_conf" || ! grep -q '^# *undef SIXTY_FOUR_BIT$' "$ossl_conf"; then
  echo "windows-check: $ossl_conf does not have the 64-bit integer lines this script rewrites" >&2
  exit 2
fi
sed -e 's/^\(# *\)define SIXTY_FOUR_BIT_LONG$/\1undef SIXTY_FOUR_BIT_LONG/' \
    -e 's/^\(# *\)undef SIXTY_FOUR_BIT$/\1define SIXTY_FOUR_BIT/' "$ossl_conf" >"$scratch/include/openssl/configuration.h"

# Windows SDK headers that MinGW-w64 does not ship: pal's copy.
borrowed=()
for h in "${BORROWED[@]}"; do
  if [ -f "pal/include/$h" ] &&
     ! printf '#if __has_include(<%s>)\nmingw_has_it\n#endif\n' "$h" | "$CXX" -x c++ -E - 2>/dev/null |
       grep '^mingw_has_it$' >/dev/null; then
    ln -s "$root/pal/include/$h" "$scratch/borrowed/$h"
    borrowed+=("$h")
  fi
done
for h in "${AHEAD[@]}"; do
  if [ -f "pal/include/$h" ]; then
    ln -s "$root/pal/include/$h" "$scratch/ahead/$h"
    borrowed+=("$h")
  fi
done

# SDK constants: a wrapper per header; the summary names those that this MinGW-w64's header lacks.
supplied=()
for gap in "${SDK_GAPS[@]}"; do
  read -r h name value <<<"$gap"
  [ -f "$scratch/gaps/$h" ] || printf '#include_next <%s>\n' "$h" >"$scratch/gaps/$h"
  printf '#ifndef %s\n#define %s %s\n#endif\n' "$name" "$name" "$value" >>"$scratch/gaps/$h"
  if ! printf '#include <windows.h>\n#include <%s>\n' "$h" |
       "$CXX" -std=c++20 -DUNICODE -D_UNICODE -x c++ -E -dM - 2>/dev/null | grep "^#define $name " >/dev/null; then
    supplied+=("$name")
  fi
done

flags=(-std=c++20 -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers -Wno-cast-function-type
  -Werror -DUNICODE -D_UNICODE
  -isystem "$scratch/ahead" -isystem "$scratch/gaps" -isystem "$scratch/include" -isystem "$root/standins/cpr/include"
  -idirafter "$scratch/borrowed")
for d in "${PROJECT_DIRS[@]}"; do flags+=(-iquote "$root/${d%/}"); done
printf '%s\n' "${flags[@]}" >"$scratch/flags"

compiler=("$CXX")
if command -v ccache >/dev/null; then compiler=(env CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=20G ccache "$CXX"); fi
printf '%s\n' "${compiler[@]}" >"$scratch/compiler"

if [ $# -gt 0 ]; then
  sources=("$@")
else
  mapfile -t sources < <(find src definitions -name '*.cpp' | sort)
fi

# One source: the compiler's output goes to log/N, renamed log/N.failed when the compile fails.
compile_one() {
  local n=$1 src=$2 compiler flags
  mapfile -t compiler <"$scratch/compiler"
  mapfile -t flags <"$scratch/flags"
  if ! "${compiler[@]}" "${flags[@]}" -c "$src" -o "$scratch/obj/$n.o" >"$scratch/log/$n" 2>&1; then
    mv "$scratch/log/$n" "$scratch/log/$n.failed"
  fi
}
export -f compile_one
export scratch

start=$(date +%s%N)
for i in "${!sources[@]}"; do printf '%s\0%s\0' "$i" "${sources[$i]}"; done |
  xargs -0 -n 2 -P "$(nproc)" bash -c 'compile_one "$@"' _
ms=$(( ($(date +%s%N) - start) / 1000000 ))

failed=()
for i in "${!sources[@]}"; do
  if [ -e "$scratch/log/$i.failed" ]; then
    failed+=("${sources[$i]}")
    echo "==== FAILED: ${sources[$i]}"
    cat "$scratch/log/$i.failed"
    echo
  fi
done
echo "windows-check: ${#sources[@]} sources, ${#failed[@]} failed, $((ms / 1000)).$(( ms % 1000 / 100 ))s" \
  "($CXX, C++20; borrowed from pal/include: ${borrowed[*]:-none}; SDK constants MinGW-w64 lacks: ${supplied[*]:-none})"
if [ ${#failed[@]} -gt 0 ]; then
  printf 'windows-check: failed: %s\n' "${failed[@]}"
  exit 1
fi
