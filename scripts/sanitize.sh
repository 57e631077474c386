#!/usr/bin/env bash
# Builds the host program and the tests with AddressSanitizer and UndefinedBehaviorSanitizer
# (in build-asan/) and runs every test under them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" build test index
cmake -S "$root" -B "$root/build-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCEDD_SANITIZE=ON >/dev/null
cmake --build "$root/build-asan" -j "${JOBS:-$(nproc)}"
cd "$root/build-asan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "${JOBS:-$(nproc)}" </dev/null
