#!/usr/bin/env bash
# Cross-builds cedd.exe with MinGW-w64 (build-windows/) and runs its tests under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" windows
cd "$root"
cmake --preset windows >/dev/null
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
cmake --build --preset windows -j "$jobs"
ctest --preset windows -j "$jobs" </dev/null
