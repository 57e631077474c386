#!/usr/bin/env bash
# The throughput benchmark: builds the program, writes a corpus of BMP images (default 200,
# 640 x 480 to 2560 x 1920), and prints, for 1 core, 2 cores and all cores, the program's wall
# time beside the time of cat reading the same files (page cache warm), their ratio, images
# and megabytes per second, and the program's peak resident memory.
#   bench/run.sh [COUNT] [CORPUS_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
count=${1:-200}
corpus=${2:-$root/build/bench-corpus}
"$root/scripts/build.sh" >/dev/null
if [ ! -f "$corpus/.complete-$count" ]; then
  rm -rf "$corpus" && mkdir -p "$corpus"
  "$root/build/bench/make_corpus" "$corpus" "$count"
  touch "$corpus/.complete-$count"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bytes=$(du -cb "$corpus"/*.bmp | tail -1 | cut -f1)
mb=$(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1e6 }')
cores=$(nproc)
echo "corpus: $count images, $mb MB; machine: $cores cores"
cat "$corpus"/*.bmp >/dev/null   # warm the page cache

now() { date +%s.%N; }
printf '%-7s %9s %9s %7s %9s %9s %10s\n' cores "cedd s" "cat s" ratio "images/s" "MB/s" "peak MB"
for n in 1 2 "$cores"; do
  [ "$n" -gt "$cores" ] && continue
  mask="0-$((n - 1))"
  t0=$(now); taskset -c "$mask" cat "$corpus"/*.bmp >/dev/null; t1=$(now)
  (cd "$work" && /usr/bin/time -f %M -o "$work/rss" taskset -c "$mask" "$root/build/cedd" "$corpus" \
     </dev/null >/dev/null 2>"$work/err")
  t2=$(now)
  cp "$work/ReviDIZI.txt" "$work/lines-$n.txt"
  awk -v c="$n" -v a="$t0" -v b="$t1" -v e="$t2" -v m="$mb" -v k="$count" -v r="$(cat "$work/rss")" 'BEGIN {
      cat = b - a; run = e - b;
      printf "%-7s %9.3f %9.3f %7.2f %9.1f %9.1f %10.1f\n", c, run, cat, run / cat, k / run, m / run, r / 1024 }'
done
# The descriptor lines do not depend on the number of cores.
strip() { sed '/^time=/d' "$1"; }
if ! cmp -s <(strip "$work/lines-1.txt") <(strip "$work/lines-$cores.txt"); then
  echo "descriptor lines differ between 1 core and $cores cores" >&2
  exit 1
fi
echo "descriptor lines identical on 1 and $cores cores"
