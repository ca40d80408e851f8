#!/usr/bin/env bash
# Sets up, builds, and runs a whole QR sign-in on a fresh simulated machine: LogonUI with the QR tile, online
# against the identity-server stand-in; the phone approves the QR code as the local user alice, the tile asks
# for her Windows password once, and pal's LSA accepts the logon.
#   scripts/demo.sh                 scripted: ends with one sentence saying what happened
#   scripts/demo.sh --domain        the passwordless road of a domain user instead: the machine joins a simulated
#                                   domain, the phone approves as the domain user alice, the tile enrols her logon
#                                   certificate on the TPM virtual smart card through the operation service and
#                                   signs her in with it; no password is typed
#   scripts/demo.sh --verbose       also prints LogonUI's transcript (JSON lines)
#   scripts/demo.sh --interactive   draws the tile and its QR code in the terminal; type "help" there
#   scripts/demo.sh --all           installs every tile, the filter and Windows' password provider, and prints,
#                                   per scenario and filter setting, the tiles LogonUI offers to the local
#                                   accounts alice and bob; fails when a kind of tile never appears
# Everything it makes stays in <build>/demo (the machine, the transcript, the programs' output) until the next
# run replaces it.
set -euo pipefail
cd "$(dirname "$0")/.."
interactive=0
verbose=0
all=0
domain=0
for arg in "$@"; do
  case "$arg" in
    --domain) domain=1 ;;
    --interactive) interactive=1 ;;
    --verbose) verbose=1 ;;
    --all) all=1 ;;
    -h|--help) sed -n '2,16s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "demo: unknown option $arg (see --help)" >&2; exit 2 ;;
  esac
done
say() { echo "== $*" >&2; }

# Ninja's "[n/total]" lines as one progress line on a terminal, or a line every 10 % otherwise; anything else
# (a compiler's message) passes through.
progress() {
  local tty=0
  [ -t 2 ] && tty=1
  awk -v tty="$tty" '
    /^\[[0-9]+\/[0-9]+\]/ {
      split(substr($1, 2, length($1) - 2), n, "/")
      if (n[1] == 0) next
      pct = int(100 * n[1] / n[2])
      if (tty) { printf "\r   %d of %d build steps (%d%%)", n[1], n[2], pct; open = 1 }
      else if (pct >= next_pct) { printf "   %d of %d build steps (%d%%)\n", n[1], n[2], pct; next_pct = pct - pct % 10 + 10 }
      fflush(); next
    }
    /^ninja: no work to do/ { print "   up to date"; next }
    { if (open) { printf "\n"; open = 0 } print; fflush() }
    END { if (open) printf "\n" }' >&2
}

say "checking the build's Debian packages"
bash scripts/setup.sh
. scripts/build-config.sh
b=${TW_BUILD_DIR:-build}
say "configuring the build in $b"
tw_configure "$b" address
b=$(cd "$b" && pwd)
say "building the product, the stand-ins and the machine tool (the first build takes several minutes)"
# machine_parts: everything `winmachine register` can install; the rest are the programs this script runs.
if ! cmake --build "$b" -j "$(nproc)" --target machine_parts identity-server logonui phone_program EnterpriseCA \
      2>&1 | progress; then
  echo "The build failed (its messages are above); nothing was run." >&2
  exit 1
fi
export ASAN_OPTIONS=detect_leaks=0
bin="$b/bin"
demo="$b/demo"
machine="$demo/machine"
rm -rf "$demo"
mkdir -p "$demo"

pids=()
# Signals a child of this script only while it still runs: once waited for (or ended), its id may be another
# process's.
stop_child() {
  case " $(jobs -pr | tr '\n' ' ') " in
    *" $1 "*) kill "$1" 2>/dev/null || true ;;
  esac
}
cleanup() { for p in "${pids[@]}"; do stop_child "$p"; done; }
trap cleanup EXIT

say "a simulated machine in $machine"
"$bin"/winmachine create "$machine" >/dev/null
export PAL_ROOT=$machine

if [ "$all" = 1 ]; then
  say "installing every tile, the filter and Windows' password provider (which the MFA tile wraps)"
  "$bin"/winmachine register all web-browser windows-password >/dev/null
  # Two local accounts: the push tile has one tile per account, and Windows' password tiles are the accounts.
  "$bin"/winmachine account add alice --password 'Al1ce-Passw0rd' >/dev/null
  "$bin"/winmachine account add bob --password 'B0b-Passw0rd!' >/dev/null
  filter_key='HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Authentication\Credential Provider Filters\{5E17A0C4-9D2B-4F63-8A51-0000000003E9}'
  # A tile as the user reads it: its kind, from its provider's class id, and the account it belongs to (or else the
  # name it shows).
  tile_name() {  # clsid, user or name
    local kind
    case "$1" in
      *03EA*) kind="MFA" ;; *03ED*) kind="self-service" ;; *03F0*) kind="QR" ;; *03F1*) kind="push" ;;
      "{6F45DC1E-5384-457A-BC13-2CD81B0D28ED}") kind="Windows password" ;;
      *) kind="$1" ;;
    esac
    if [ -n "$2" ]; then echo "$kind ($2)"; else echo "$kind"; fi
  }
  # One line per scenario: the tiles LogonUI offers once the filter ran.
  offered() {  # remote(true|false)
    printf '[{"remote":%s},{"offered":["logon","unlock","change_password","credui"]}]' "$1" > "$demo/offered.json"
    "$bin"/logonui --script "$demo/offered.json" 2>> "$demo/logonui.err" | while IFS= read -r line; do
      scenario=$(printf '%s' "$line" | sed -n 's/.*"scenario":\([0-9]*\).*/\1/p')
      case "$scenario" in 1) s=logon ;; 2) s=unlock ;; 3) s="change password" ;; 4) s="credential prompt" ;; *) s="$scenario" ;; esac
      tiles=""
      while IFS= read -r tile; do
        [ -n "$tile" ] || continue
        clsid=$(printf '%s' "$tile" | sed -n 's/.*"clsid":"\({[^}]*}\)".*/\1/p')
        name=$(printf '%s' "$tile" | sed -n 's/.*"user":"\([^"]*\)".*/\1/p')
        [ -n "$name" ] || name=$(printf '%s' "$tile" | sed -n 's/.*"name":"\([^"]*\)".*/\1/p' | sed 's/\\\\/\\/g')
        tiles="$tiles${tiles:+, }$(tile_name "$clsid" "$name")"
        tile_name "$clsid" "" >> "$demo/kinds-seen"
      done < <(printf '%s' "$line" | grep -o '{"clsid":"{[^}]*}","credential":[0-9]*,"name":"[^"]*"\(,"user":"[^"]*"\)\?}' || true)
      printf '    %-18s %s\n' "$s" "${tiles:-(no tile)}"
    done
  }
  show() {  # title, remote
    echo "  $1"
    offered "$2"
  }
  echo
  echo "Tiles LogonUI offers on $("$bin"/winmachine reg get 'HKLM\SYSTEM\CurrentControlSet\Control\ComputerName\ComputerName' ComputerName)" \
    "with the local accounts alice and bob (each tile with its account, or else the name it shows):"
  show "filter installed, no settings (console):" false
  "$bin"/winmachine reg set "$filter_key" Enabled true >/dev/null
  show "Enabled=true (console):" false
  "$bin"/winmachine reg set "$filter_key" RunAs true >/dev/null
  show "Enabled=true, RunAs=true (console):" false
  "$bin"/winmachine reg set "$filter_key" RunAs false >/dev/null
  "$bin"/winmachine reg set "$filter_key" RdpOnly true >/dev/null
  show "Enabled=true, RdpOnly=true (console: Windows' own tiles stay):" false
  show "Enabled=true, RdpOnly=true (remote desktop):" true
  missing=()
  for kind in QR push MFA self-service "Windows password"; do
    grep -qx "$kind" "$demo/kinds-seen" 2>/dev/null || missing+=("$kind")
  done
  echo
  if [ ${#missing[@]} -eq 0 ]; then
    echo "Every tile appeared where the filter allows it (QR, push, MFA, self-service and Windows' password tiles)."
  else
    echo "These tiles never appeared: ${missing[*]} (LogonUI's messages are in $demo/logonui.err)."
  fi
  echo "The machine is in $machine; the filter's decisions are in its trace log under" \
    "$machine/drive_c/ProgramData/Kelvaro/Sentrel/Logs."
  exit $(( ${#missing[@]} == 0 ? 0 : 1 ))
fi
"$bin"/winmachine ca create >/dev/null
computer=$("$bin"/winmachine reg get 'HKLM\SYSTEM\CurrentControlSet\Control\ComputerName\ComputerName' ComputerName)
user=alice
password='Al1ce-Passw0rd'
state_args=()
if [ "$domain" = 1 ]; then
  say "joining $computer to the simulated domain CORP (corp.example) with the domain user $user"
  "$bin"/winmachine domain join CORP corp.example >/dev/null
  "$bin"/winmachine account add "$user" --domain CORP --upn "$user@corp.example" --password "$password" >/dev/null
  # The account the operation service enrols under; the identity server hands it out (its password encrypted).
  "$bin"/winmachine account add svc-enrol --domain CORP --password 'Enr0l-Passw0rd!' >/dev/null
  printf '%s\n' '{"enrollment_account":{"UserName":"svc-enrol","Password":"Enr0l-Passw0rd!","LogonName":"CORP\\svc-enrol","DomainName":"CORP"}}' \
    > "$demo/identity-server-state.json"
  state_args=(--state "$demo/identity-server-state.json")
else
  "$bin"/winmachine account add "$user" --password "$password" >/dev/null
fi

say "the identity-server stand-in"
"$bin"/identity-server --app-id demo-app --app-secret demo-app-secret "${state_args[@]}" > "$demo/identity-server.out" \
  2> "$demo/identity-server.err" &
pids+=($!)
port=
for _ in $(seq 1 100); do
  port=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' "$demo/identity-server.out")
  [ -n "$port" ] && break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "The identity-server stand-in did not start; its messages are in $demo/identity-server.err." >&2
  exit 1
fi

say "installing the product on $computer, pointed at the identity server on port $port"
"$bin"/winmachine register --server-url "127.0.0.1:$port" --app-id demo-app --app-secret demo-app-secret \
  --tenant demo-tenant >/dev/null
logs="$machine/drive_c/ProgramData/Kelvaro/Sentrel/Logs"
if [ "$domain" = 1 ]; then
  say "the installer's TPM step: kelvaro-tpm-service install creates the TPM virtual smart card"
  if ! PAL_ELEVATED=1 "$bin"/kelvaro-tpm-service install > "$demo/tpm-tool.out" 2>&1; then
    echo "The TPM tool could not create the card; its output is in $demo/tpm-tool.out." >&2
    exit 1
  fi
fi

if [ "$interactive" = 1 ]; then
  say "LogonUI: 'select {5E17A0C4-9D2B-4F63-8A51-0000000003F0}' shows the QR tile's code; approve it from another terminal with"
  echo "   PAL_ROOT=$machine $bin/phone approve-qr --from-renderer --user $user" >&2
  echo "   then type the password of $user ($password) into field 4 and submit" >&2
  rc=0
  "$bin"/logonui || rc=$?
  echo "LogonUI ended with status $rc. The machine is in $machine; the tile's trace log and audit lines are in" \
    "$logs." >&2
  exit $rc
fi

say "LogonUI: select the QR tile; the phone scans its QR code and approves it as $user"
transcript="$demo/transcript.jsonl"
if [ "$domain" = 1 ]; then
  # No password: the approval leads to the enrolment of her logon certificate and the certificate logon.
  cat > "$demo/script.json" <<JSON
[{"scenario":"logon"},
 {"select":"{5E17A0C4-9D2B-4F63-8A51-0000000003F0}"},
 {"wait":{"event":"get_serialization","timeout_ms":300000}},
 {"wait":{"event":"lsa","timeout_ms":10000}}]
JSON
else
  cat > "$demo/script.json" <<JSON
[{"scenario":"logon"},
 {"select":"{5E17A0C4-9D2B-4F63-8A51-0000000003F0}"},
 {"wait":{"field":2,"text":"Please enter your Windows password","timeout_ms":30000}},
 {"type":{"field":4,"text":"$password"}},
 {"submit":true},
 {"wait":{"event":"lsa","timeout_ms":30000}}]
JSON
fi
"$bin"/logonui --script "$demo/script.json" > "$transcript" 2> "$demo/logonui.err" &
logonui=$!
pids+=($logonui)
phone_rc=0
"$bin"/phone approve-qr --from-renderer --user "$user" --wait-ms 30000 > "$demo/phone.out" 2> "$demo/phone.err" \
  || phone_rc=$?
if [ "$phone_rc" != 0 ]; then
  stop_child "$logonui"  # it would only wait for an approval that does not come
fi
rc=0
wait "$logonui" || rc=$?

if [ "$verbose" = 1 ]; then
  say "LogonUI's transcript (the serialization carries the protected password)"
  cat "$transcript"
fi

# What happened, from the transcript's LSA event.
lsa=$(grep '"event":"lsa"' "$transcript" | tail -1 || true)
status=$(printf '%s' "$lsa" | sed -n 's/.*"status":"\(0x[0-9A-Fa-f]*\)".*/\1/p')
clsid=$(printf '%s' "$lsa" | sed -n 's/.*"clsid":"\({[^"]*}\)".*/\1/p')
tile="the tile $clsid"
[ "$clsid" = "{5E17A0C4-9D2B-4F63-8A51-0000000003F0}" ] && tile="the QR tile"
echo
stopped=$(grep '"event":"status"' "$transcript" | tail -1 | sed -n 's/.*"text":"\([^"]*\)".*/\1/p' || true)
if [ "$status" = "0x00000000" ] && [ "$domain" = 1 ]; then
  container=$(PAL_ROOT=$machine "$bin"/winmachine card list | grep -o '"name":"tp-[^"]*"' | head -1 | sed 's/"name":"\(.*\)"/\1/')
  echo "CORP\\$user signed in on $computer with $tile and no password: her logon certificate was enrolled" \
    "through the operation service into the container $container of the TPM virtual smart card, and LSA accepted" \
    "the certificate logon."
  result=0
elif [ "$status" = "0x00000000" ]; then
  echo "$user signed in on $computer with $tile: LSA accepted the logon."
  result=0
elif [ -z "$status" ] && [ -n "$stopped" ]; then
  echo "$user did not sign in on $computer: $tile stopped with \"$stopped\"."
  result=1
elif [ -n "$status" ]; then
  echo "$user did not sign in on $computer: LSA refused the logon from $tile with status $status."
  result=1
elif [ "$phone_rc" != 0 ]; then
  echo "$user did not sign in on $computer: the phone could not approve the QR code ($(tail -1 "$demo/phone.err"))."
  result=1
else
  echo "$user did not sign in on $computer: no logon reached LSA (LogonUI ended with status $rc;" \
    "its messages are in $demo/logonui.err)."
  result=1
fi
echo "LogonUI's transcript is in $transcript$([ "$verbose" = 1 ] || echo ' (--verbose prints it)');" \
  "the machine is in $machine, with the tile's trace log and audit lines in $logs."
exit $result
