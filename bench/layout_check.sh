#!/usr/bin/env bash
# The layout check's benchmark: how many made near-copies --confirm keeps and how many
# different pictures of alike colours it drops, at each layout limit, among the pairs that the
# descriptor scores at 0.9 or more (with --turned, so that turned and mirrored copies count).
# The near-copies (bench/make_layout_pairs.cpp) of the samples' three photographs and six made
# pictures: PNG, JPEG at qualities 90, 70 and 50, half and one and a half times the size,
# cropped by 2 per cent a side and by 5 per cent at the top, 5 per cent brighter and darker,
# turned by 90, 180 and 270 degrees, mirrored. The different pictures: each source with its
# halves or quarters exchanged and its tiles (3 x 3, 4 x 4) shuffled.
#   bench/layout_check.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" >/dev/null
cmake --build "$root/build" -j "${JOBS:-$(nproc)}" --target make_layout_pairs >/dev/null
program="$root/build/cedd-search"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
start=$(date +%s.%N)
"$root/build/bench/make_layout_pairs" "$work/pics" "$root"/samples/*.bmp
"$program" index "$work/pairs.idx" "$work/pics" >/dev/null 2>&1
echo "made and indexed $(ls "$work/pics" | wc -l) pictures in $(echo "$(date +%s.%N) - $start" | bc) s"

# Counts of near-copy and different pairs in a TSV of pairs: a pair is a near-copy pair when
# both file names share their source (the part before the first '-').
count() {
  awk -F'\t' 'NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
    { a = $col["a.path"]; b = $col["b.path"]; sub(".*/", "", a); sub(".*/", "", b)
      sub("-.*", "", a); sub("-.*", "", b); if (a == b) near++; else other++ }
    END { printf "%d %d\n", near, other }'
}
read -r near other < <("$program" duplicates "$work/pairs.idx" --min 0.9 --turned --no-confirm --format tsv | count)
echo "pairs at 0.9 or more: $near near-copy pairs, $other pairs of different pictures"
printf '%-8s %-22s %-22s\n' "limit" "near-copies kept" "different dropped"
for limit in 4 6 8 9 10 11 12 14 16 20; do
  read -r keptNear keptOther < <("$program" duplicates "$work/pairs.idx" --min 0.9 --turned --layout-limit "$limit" \
    --format tsv | count)
  printf '%-8s %-22s %-22s\n' "$limit" "$keptNear ($(echo "scale=1; 100 * $keptNear / $near" | bc) %)" \
    "$((other - keptOther)) ($(echo "scale=1; 100 * ($other - $keptOther) / ($other + ($other == 0))" | bc) %)"
done
echo "the default limit is 12: goals at least 99 % of near-copies kept, at least 95 % of different pairs dropped"
