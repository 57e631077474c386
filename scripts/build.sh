#!/usr/bin/env bash
# Configures (when needed) and builds the Release build at build/.
#   scripts/build.sh           the programs, the tests and the benchmarks
#   scripts/build.sh program   only the programs: needs neither GoogleTest nor the test build
#   JOBS=N scripts/build.sh   at most N compilers at once (default: every core)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-all}
case $mode in
  all) "$root/scripts/deps.sh" build test index python formats ;;
  program) "$root/scripts/deps.sh" build index formats ;;
  *) echo "build.sh: unknown mode '$mode' (all, program)" >&2; exit 2 ;;
esac
extra=()
# CEDD_REQUIRE_CUDA=ON or IF_TOOLKIT (CI) is handed to CMake, so that a machine with the CUDA
# toolkit never quietly builds without the CUDA executor.
case ${CEDD_REQUIRE_CUDA:-} in
  "") ;;
  1 | ON) extra+=(-DCEDD_REQUIRE_CUDA=ON) ;;
  IF_TOOLKIT | OFF) extra+=(-DCEDD_REQUIRE_CUDA="$CEDD_REQUIRE_CUDA") ;;
  *) echo "build.sh: CEDD_REQUIRE_CUDA must be ON, OFF or IF_TOOLKIT" >&2; exit 2 ;;
esac
cache=$root/build/CMakeCache.txt
configure=0
if [ ! -f "$cache" ] || [ ${#extra[@]} -gt 0 ]; then
  configure=1
fi
if [ "$mode" = all ]; then
  # A build first made by the run command has no tests yet, nor the Python module.
  grep -q '^CEDD_TESTS:BOOL=ON' "$cache" 2>/dev/null || configure=1
  grep -q '^CEDD_PYTHON:STRING=ON' "$cache" 2>/dev/null || configure=1
  # The module is built for Debian's own interpreter, whatever python3 comes first on the PATH.
  extra+=(-DCEDD_TESTS=ON -DCEDD_PYTHON=ON -DPython_EXECUTABLE=/usr/bin/python3)
elif [ ! -f "$cache" ]; then
  extra+=(-DCEDD_TESTS=OFF)
fi
if [ "$configure" = 1 ]; then
  echo "build.sh: configuring build/" >&2
  cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release "${extra[@]}" >/dev/null
fi
if [ "$mode" = all ]; then
  cmake --build "$root/build" -j "${JOBS:-$(nproc)}"
else
  cmake --build "$root/build" -j "${JOBS:-$(nproc)}" --target programs
fi
