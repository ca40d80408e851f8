#!/usr/bin/env bash
# Sets up, builds, and runs a whole QR sign-in on a fresh simulated machine: LogonUI with the QR tile, online
# against the identity-server stand-in; the phone approves the QR code as the local user alice, the tile asks
# for her Windows password once, and pal's LSA accepts the logon.
#   scripts/demo.sh                 scripted: prints LogonUI's transcript as JSON lines
#   scripts/demo.sh --interactive   draws the tile and its QR code in the terminal; type "help" there
set -euo pipefail
cd "$(dirname "$0")/.."
interactive=0
[ "${1:-}" = "--interactive" ] && interactive=1
bash scripts/setup.sh
b=${TW_BUILD_DIR:-build}
cmake -S . -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_SANITIZE=address >/dev/null
cmake --build "$b" -j "$(nproc)" --target winmachine identity-server logonui Tarnwick.CP.QR QrRenderer tarnwickap phone_program >/dev/null
export ASAN_OPTIONS=detect_leaks=0
machine=$(mktemp -d /tmp/tw-demo-XXXXXX)
echo "== a simulated machine in $machine, with the QR tile installed" >&2
"$b"/bin/winmachine create "$machine" >/dev/null
export PAL_ROOT=$machine
"$b"/bin/winmachine ca create >/dev/null
"$b"/bin/winmachine register --lib-dir "$(cd "$b" && pwd)/lib" >/dev/null
key='HKLM\SOFTWARE\Kelvaro\Sentrel'
"$b"/bin/winmachine reg set "$key" Key demo-app >/dev/null
"$b"/bin/winmachine reg set "$key" Secret demo-app-secret >/dev/null
"$b"/bin/winmachine reg set "$key" TenantId demo-tenant >/dev/null
"$b"/bin/winmachine reg set "$key" DebugMode 1 >/dev/null
"$b"/bin/winmachine reg set "$key" LogDirectory 'C:\ProgramData\Kelvaro\Logs' >/dev/null

echo "== the identity-server stand-in" >&2
"$b"/bin/identity-server --app-id demo-app --app-secret demo-app-secret > "$machine/server.out" &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do [ -s "$machine/server.out" ] && break; sleep 0.1; done
port=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' "$machine/server.out")
"$b"/bin/winmachine reg set "$key" BaseURL "127.0.0.1:$port" >/dev/null

"$b"/bin/winmachine account add alice --password 'Al1ce-Passw0rd' >/dev/null

if [ "$interactive" = 1 ]; then
  echo "== LogonUI: 'select 0' shows the QR code; approve it from another terminal with" >&2
  echo "   PAL_ROOT=$machine $PWD/"$b"/bin/phone approve-qr --from-renderer --user alice" >&2
  echo "   then type the password of alice (Al1ce-Passw0rd) into field 4 and submit" >&2
  "$b"/bin/logonui
  exit 0
fi

echo "== LogonUI: select the QR tile; the phone approves its QR code as alice" >&2
script="$machine/demo.json"
cat > "$script" <<'JSON'
[{"scenario":"logon"},
 {"select":0},
 {"wait":{"field":2,"text":"Please enter your Windows password","timeout_ms":30000}},
 {"type":{"field":4,"text":"Al1ce-Passw0rd"}},
 {"submit":true},
 {"wait":{"event":"lsa","timeout_ms":30000}}]
JSON
"$b"/bin/logonui --script "$script" > "$machine/transcript.jsonl" &
logonui=$!
record="$machine/standins/qr-renderer/rendered.jsonl"
for _ in $(seq 1 300); do grep -q '"kind":"qr"' "$record" 2>/dev/null && break; sleep 0.1; done
echo "== the phone scans: $(grep '"kind":"qr"' "$record" | tail -1)" >&2
"$b"/bin/phone approve-qr --from-renderer --user alice >&2
rc=0
wait $logonui || rc=$?
echo "== LogonUI's transcript (the serialization carries the protected password)" >&2
grep -v '"event":"descriptor"' "$machine/transcript.jsonl"
exit $rc
