#!/usr/bin/env bash
# Fuzzes the BMP reader, the index loader and cedd-search's picture decoders with libFuzzer
# (clang, AddressSanitizer, UndefinedBehaviorSanitizer), SECONDS each.
#   scripts/fuzz.sh [SECONDS] [libFuzzer options...]
# FORMAT_SECONDS (default 0) more for the decoders' target per format beyond JPEG, PNG and BMP
# (WebP, TIFF, GIF, HEIF, AVIF, JPEG XL), as CI gives it.
# New inputs collect in build-fuzz/corpus (reader), build-fuzz/corpus-index and
# build-fuzz/corpus-decoder; the seeds in tests/fuzz/seeds and tests/fuzz/index_seeds, and the
# pictures that decoder_seeds writes with the libraries, are only read.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
"$root/scripts/deps.sh" fuzz index formats
CXX=clang++ CC=clang cmake -S "$root" -B "$root/build-fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCEDD_FUZZ=ON >/dev/null
# target, its corpus, its seeds (the decoders' also start from the reader's BMPs)
targets=("bitmap_fuzzer corpus $root/tests/fuzz/seeds" "index_fuzzer corpus-index $root/tests/fuzz/index_seeds"
         "decoder_fuzzer corpus-decoder $root/build-fuzz/decoder-seeds $root/tests/fuzz/seeds")
for t in "${targets[@]}"; do
  read -r name _ _ <<<"$t"
  cmake --build "$root/build-fuzz" -j "${JOBS:-$(nproc)}" --target "$name"
done
cmake --build "$root/build-fuzz" -j "${JOBS:-$(nproc)}" --target decoder_seeds
mkdir -p "$root/build-fuzz/findings" "$root/build-fuzz/decoder-seeds"
cd "$root/build-fuzz"
./decoder_seeds decoder-seeds
for t in "${targets[@]}"; do
  read -r name corpus seeds <<<"$t"
  mkdir -p "$corpus"
  time=$seconds
  [ "$name" = decoder_fuzzer ] && time=$((seconds + 6 * ${FORMAT_SECONDS:-0}))
  # shellcheck disable=SC2086  # seeds: one or more directories, no spaces
  "./$name" -max_total_time="$time" -max_len=65536 -timeout=10 -rss_limit_mb=1024 \
    -artifact_prefix=findings/ -print_final_stats=1 "$@" "$corpus" $seeds
done
