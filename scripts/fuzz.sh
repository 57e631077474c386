#!/usr/bin/env bash
# Fuzzes the BMP reader with libFuzzer (clang, AddressSanitizer, UndefinedBehaviorSanitizer).
#   scripts/fuzz.sh [SECONDS] [libFuzzer options...]
# New inputs collect in build-fuzz/corpus; the seeds in tests/fuzz/seeds are only read.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
"$root/scripts/deps.sh" fuzz
CXX=clang++ CC=clang cmake -S "$root" -B "$root/build-fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCEDD_FUZZ=ON >/dev/null
cmake --build "$root/build-fuzz" -j "$(nproc)" --target bitmap_fuzzer
mkdir -p "$root/build-fuzz/corpus" "$root/build-fuzz/findings"
cd "$root/build-fuzz"
./bitmap_fuzzer -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=1024 \
  -artifact_prefix=findings/ -print_final_stats=1 "$@" corpus "$root/tests/fuzz/seeds"
