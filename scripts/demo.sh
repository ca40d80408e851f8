#!/usr/bin/env bash
# Sets up, builds, and runs the farthest road built so far on a fresh simulated machine: LogonUI with the QR
# tile, online against the identity-server stand-in, showing a QR code for a new sign-in session.
#   scripts/demo.sh                 scripted: prints LogonUI's transcript as JSON lines
#   scripts/demo.sh --interactive   draws the tile and its QR code in the terminal; type "help" there
set -euo pipefail
cd "$(dirname "$0")/.."
interactive=0
[ "${1:-}" = "--interactive" ] && interactive=1
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_SANITIZE=address >/dev/null
cmake --build build -j "$(nproc)" --target winmachine identity-server logonui Tarnwick.CP.QR QrRenderer tarnwickap phone_program >/dev/null
export ASAN_OPTIONS=detect_leaks=0
machine=$(mktemp -d /tmp/tw-demo-XXXXXX)
echo "== a simulated machine in $machine, with the QR tile installed" >&2
build/bin/winmachine create "$machine" >/dev/null
export PAL_ROOT=$machine
build/bin/winmachine ca create >/dev/null
build/bin/winmachine register --lib-dir "$PWD/build/lib" >/dev/null
key='HKLM\SOFTWARE\Kelvaro\Sentrel'
build/bin/winmachine reg set "$key" Key demo-app >/dev/null
build/bin/winmachine reg set "$key" Secret demo-app-secret >/dev/null
build/bin/winmachine reg set "$key" TenantId demo-tenant >/dev/null
build/bin/winmachine reg set "$key" DebugMode 1 >/dev/null
build/bin/winmachine reg set "$key" LogDirectory 'C:\ProgramData\Kelvaro\Logs' >/dev/null

echo "== the identity-server stand-in" >&2
build/bin/identity-server --app-id demo-app --app-secret demo-app-secret > "$machine/server.out" &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do [ -s "$machine/server.out" ] && break; sleep 0.1; done
port=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' "$machine/server.out")
build/bin/winmachine reg set "$key" BaseURL "127.0.0.1:$port" >/dev/null

if [ "$interactive" = 1 ]; then
  echo "== LogonUI: 'select 0' shows the QR code" >&2
  build/bin/logonui
else
  echo "== LogonUI: select the QR tile and wait for its QR code" >&2
  script="$machine/demo.json"
  cat > "$script" <<'JSON'
[{"scenario":"logon"},
 {"select":0},
 {"wait":{"field":7,"text":"Sign-in options","timeout_ms":20000}}]
JSON
  build/bin/logonui --script "$script"
  echo "== the QR payload the renderer drew" >&2
  grep '"kind":"qr"' "$machine/standins/qr-renderer/rendered.jsonl" | tail -1
fi
