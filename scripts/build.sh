#!/usr/bin/env bash
# Configures (once) and builds the Release program at build/cedd, with the tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" test index
extra=()
# CI passes CEDD_REQUIRE_CUDA=1 where nvcc exists, so that a CUDA compile error fails the run.
[ "${CEDD_REQUIRE_CUDA:-0}" = 1 ] && extra+=(-DCEDD_REQUIRE_CUDA=ON)
if [ ! -f "$root/build/CMakeCache.txt" ] || [ ${#extra[@]} -gt 0 ]; then
  cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release "${extra[@]}" >/dev/null
fi
cmake --build "$root/build" -j "$(nproc)"
