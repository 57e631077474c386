#!/usr/bin/env bash
# Fuzzes the BMP reader and the index loader with libFuzzer (clang, AddressSanitizer,
# UndefinedBehaviorSanitizer), SECONDS each.
#   scripts/fuzz.sh [SECONDS] [libFuzzer options...]
# New inputs collect in build-fuzz/corpus (reader) and build-fuzz/corpus-index; the seeds in
# tests/fuzz/seeds and tests/fuzz/index_seeds are only read.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
"$root/scripts/deps.sh" fuzz
CXX=clang++ CC=clang cmake -S "$root" -B "$root/build-fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCEDD_FUZZ=ON >/dev/null
# target, its corpus, its seeds
targets=("bitmap_fuzzer corpus tests/fuzz/seeds" "index_fuzzer corpus-index tests/fuzz/index_seeds")
for t in "${targets[@]}"; do
  read -r name _ _ <<<"$t"
  cmake --build "$root/build-fuzz" -j "$(nproc)" --target "$name"
done
mkdir -p "$root/build-fuzz/findings"
cd "$root/build-fuzz"
for t in "${targets[@]}"; do
  read -r name corpus seeds <<<"$t"
  mkdir -p "$corpus"
  "./$name" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=1024 \
    -artifact_prefix=findings/ -print_final_stats=1 "$@" "$corpus" "$root/$seeds"
done
