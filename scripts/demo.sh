#!/usr/bin/env bash
# Sets up, builds, and runs the farthest road built so far on a fresh simulated machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_SANITIZE=address >/dev/null
cmake --build build -j "$(nproc)" --target winmachine >/dev/null
export ASAN_OPTIONS=detect_leaks=0
machine=$(mktemp -d /tmp/tw-demo-XXXXXX)
echo "== creating a simulated machine in $machine"
build/bin/winmachine create "$machine"
export PAL_ROOT=$machine
echo "== the settings an installer leaves"
build/bin/winmachine reg set 'HKLM\SOFTWARE\Kelvaro\Sentrel' BaseURL 'https://127.0.0.1:8443'
build/bin/winmachine reg set 'HKLM\SOFTWARE\Kelvaro\Sentrel' DebugMode 1
build/bin/winmachine reg set 'HKLM\SOFTWARE\Kelvaro\Sentrel' LogDirectory 'C:\ProgramData\Kelvaro\Logs'
build/bin/winmachine reg list 'HKLM\SOFTWARE\Kelvaro\Sentrel'
echo "== the machine's identity"
build/bin/winmachine reg list 'HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion'
build/bin/winmachine reg get 'HKLM\SYSTEM\CurrentControlSet\Control\ComputerName\ComputerName' ComputerName
