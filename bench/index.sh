#!/usr/bin/env bash
# The index benchmark. Builds cedd-search, writes a collection once (build/bench-collection:
# 12 MP baseline and progressive JPEGs, phone and web JPEGs, PNGs, BMPs, thumbnails) and
# prints, page cache warm, on all cores:
#   1. an index run beside the decode-only baseline (the same walk, pool and decoders, no
#      descriptors, no index), their ratio (goal: at most 1.2) and the peak memory of each; the
#      same over a mixed collection (build/bench-mixed: a third JPEGs, the rest WebP, TIFF, GIF,
#      HEIC, AVIF and JPEG XL, some of 12 MP);
#   2. peak memory of index runs under small --memory budgets (goal: under the budget), and on
#      the baseline JPEGs alone (goal: under 64 MB + 8 MB per worker);
#   3. the cost per file of a re-run over an unchanged collection of FILES files (hard links,
#      so they cost no disk; goal: at most 20 microseconds).
# --before REV builds commit REV into build-before/ (bench/before.sh) and runs its index run
# beside this one in part 1 (goal: within 10 per cent of it).
#   bench/index.sh [--scale N] [--files N] [--repeat N] [--before REV]
# Each time is the median of --repeat runs (default 3).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
scale=1
files=100000
repeat=3
before=""
while [ $# -gt 0 ]; do
  case "$1" in
    --scale) scale=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --before) before=$("$root/bench/before.sh" "$2")/cedd-search; shift 2 ;;
    *) echo "usage: bench/index.sh [--scale N] [--files N] [--repeat N] [--before REV]" >&2; exit 2 ;;
  esac
done
"$root/scripts/deps.sh" bench
"$root/scripts/build.sh" >/dev/null
build=$root/build
search=$build/cedd-search
baseline=$build/bench/index_baseline
collection=$build/bench-collection-$scale
mixed=$build/bench-mixed-$scale
links=$build/bench-links-$files
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cores=$(nproc)

if [ ! -f "$collection/.complete" ]; then
  echo "index.sh: writing the collection into $collection" >&2
  rm -rf "$collection"
  "$build/bench/make_collection" "$collection" "$scale"
  touch "$collection/.complete"
fi
if [ ! -f "$mixed/.complete" ]; then
  echo "index.sh: writing the mixed collection into $mixed" >&2
  rm -rf "$mixed"
  "$build/bench/make_collection" --mixed "$mixed" "$scale"
  touch "$mixed/.complete"
fi
if [ ! -f "$links/.complete" ]; then
  echo "index.sh: making $files links in $links" >&2
  rm -rf "$links"
  mkdir -p "$links"
  python3 - "$links/one.bmp" <<'EOF'
import struct, sys
w = h = 80
stride = w * 3
pixels = bytes((x * 3 + y) & 255 for y in range(h) for x in range(stride))
header = struct.pack('<2sIHHIIiiHHIIiiII', b'BM', 54 + len(pixels), 0, 0, 54, 40, w, h, 1, 24, 0, len(pixels), 0, 0, 0, 0)
open(sys.argv[1], 'wb').write(header + pixels)
EOF
  "$build/bench/make_collection" --links "$links/all" "$files" "$links/one.bmp"
  touch "$links/.complete"
fi

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# Runs a command under /usr/bin/time; prints "seconds peak-KB"; fails loudly when it fails.
measure() {
  local t0 t1 status
  t0=$(date +%s.%N)
  set +e
  /usr/bin/time -f "%M" -o "$work/rss" "$@" </dev/null >/dev/null 2>"$work/err"
  status=$?
  set -e
  t1=$(date +%s.%N)
  if [ "$status" -gt 1 ]; then echo "failed ($status): $*" >&2; cat "$work/err" >&2; exit 1; fi
  echo "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }') $(tail -1 "$work/rss")"
}
warm() { find "$1" -type f -print0 | xargs -0 cat >/dev/null; }
# PREFIX BASE-TIMES INDEX-TIMES: the two medians, peaks and their ratio; sets ti (the index run's).
report() {
  local tb mb mi ratio
  tb=$(cut -d' ' -f1 "$2" | median); mb=$(cut -d' ' -f2 "$2" | sort -n | tail -1)
  ti=$(cut -d' ' -f1 "$3" | median); mi=$(cut -d' ' -f2 "$3" | sort -n | tail -1)
  ratio=$(awk -v a="$ti" -v b="$tb" 'BEGIN { printf "%.2f", a / b }')
  printf '%-34s %8s s  %7s MB peak\n' "${1}decode only (baseline)" "$tb" "$((mb / 1024))"
  printf '%-34s %8s s  %7s MB peak   ratio %s (goal <= 1.20)\n' "${1}index run" "$ti" "$((mi / 1024))" "$ratio"
}

count=$(find "$collection" -type f \( -iname '*.jpg' -o -iname '*.png' -o -iname '*.bmp' \) | wc -l)
bytes=$(du -sb "$collection" | cut -f1)
echo "collection: $count files, $((bytes / 1048576)) MB, $cores cores; load average $(cut -d' ' -f1-3 /proc/loadavg)"
warm "$collection"

# 1. Index run beside the decode-only baseline, alternating, median of each.
: >"$work/base" && : >"$work/index" && : >"$work/before"
for _ in $(seq "$repeat"); do
  measure "$baseline" "$work/scratch.idx" "$collection" >>"$work/base"
  rm -f "$work/c.idx"
  measure "$search" index "$work/c.idx" "$collection" >>"$work/index"
  if [ -n "$before" ]; then
    rm -f "$work/b.idx"
    measure "$before" index "$work/b.idx" "$collection" >>"$work/before"
  fi
done
report "" "$work/base" "$work/index"
"$search" verify "$work/c.idx" >/dev/null
if [ -n "$before" ]; then
  tf=$(cut -d' ' -f1 "$work/before" | median); mf=$(cut -d' ' -f2 "$work/before" | sort -n | tail -1)
  printf '%-34s %8s s  %7s MB peak   now / before %s (goal <= 1.10)\n' "index run of the build before" "$tf" \
    "$((mf / 1024))" "$(awk -v a="$ti" -v b="$tf" 'BEGIN { printf "%.2f", a / b }')"
fi

# 1b. The same over the mixed collection.
mcount=$(find "$mixed" -type f ! -name .complete | wc -l)
mbytes=$(du -sb "$mixed" | cut -f1)
echo "mixed collection: $mcount files, $((mbytes / 1048576)) MB"
warm "$mixed"
: >"$work/mbase" && : >"$work/mindex"
for _ in $(seq "$repeat"); do
  measure "$baseline" "$work/scratch.idx" "$mixed" >>"$work/mbase"
  rm -f "$work/x.idx"
  measure "$search" index "$work/x.idx" "$mixed" >>"$work/mindex"
done
report "mixed: " "$work/mbase" "$work/mindex"
"$search" verify "$work/x.idx" >/dev/null

# 2. Memory: small budgets over everything, and the baseline JPEGs alone.
for mb in 64 256; do
  rm -f "$work/m.idx"
  read -r _ mm < <(measure "$search" index "$work/m.idx" "$collection" --memory "${mb}M")
  printf '%-34s %8s MB peak  (budget %d MB)\n' "index run, --memory ${mb}M" "$((mm / 1024))" "$mb"
done
rm -f "$work/j.idx"
read -r _ mj < <(measure "$search" index "$work/j.idx" "$collection/camera" "$collection/phone" "$collection/thumbs")
goal=$((64 + 8 * cores))
printf '%-34s %8s MB peak  (goal < %d MB = 64 + 8 x %d workers)\n' "index run, baseline JPEGs" "$((mj / 1024))" "$goal" "$cores"

# 3. Re-run over an unchanged collection of many files.
rm -f "$work/l.idx"
read -r tf _ < <(measure "$search" index "$work/l.idx" "$links/all")
: >"$work/rerun"
for _ in $(seq "$repeat"); do measure "$search" index "$work/l.idx" "$links/all" >>"$work/rerun"; done
tr=$(cut -d' ' -f1 "$work/rerun" | median)
per=$(awk -v t="$tr" -v n="$files" 'BEGIN { printf "%.1f", t * 1e6 / n }')
printf '%-34s %8s s  (%d files)\n' "first index run of the links" "$tf" "$files"
printf '%-34s %8s s  %s us per file (goal <= 20)\n' "re-run, nothing changed" "$tr" "$per"
