#!/usr/bin/env bash
# The duplicates benchmark. Makes synthetic indexes once into build/bench-dups/ with
# bench/make_search_index --cluster-max 200 --photo-like (levels as photographs' descriptors
# have them: a few colours in all six texture groups, most bins empty, a few levels dominant;
# clusters of 1 to 8 near-copies, and one cluster in a thousand a burst of 9 to 200; fixed
# seeds), prints how long each took to make, then, page cache warm, all cores, the median of
# --repeat runs:
#   duplicates --min 0.9 over 100K, 1M and (with --full) 10M entries, and the exponent of the
#   time's growth between them (2 is quadratic); --min 0.95 over 1M; --turned and --groups
#   over 100K beside the plain run; and the peak resident memory of the largest run.
# The goals were set on 15 cores and are scaled by 15/C on C cores. --before REV builds the
# commit REV (one that reads the indexes this one writes) in build-before/, a git worktree, and
# times it on the same data beside this build, checking that their outputs are byte-identical.
#   bench/duplicates.sh [--repeat N] [--full] [--before REV]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
repeat=3 full=0 before=""
while [ $# -gt 0 ]; do
  case "$1" in
    --repeat) repeat=$2; shift 2 ;;
    --full) full=1; shift ;;
    --before) before=$2; shift 2 ;;
    *) echo "usage: bench/duplicates.sh [--repeat N] [--full] [--before REV]" >&2; exit 2 ;;
  esac
done
"$root/scripts/build.sh" >/dev/null
program="$root/build/cedd-search"
if [ -n "$before" ]; then
  rev=$(git -C "$root" rev-parse --verify "$before^{commit}")
  if [ "$(git -C "$root/build-before" rev-parse HEAD 2>/dev/null)" != "$rev" ]; then
    [ -e "$root/build-before" ] && git -C "$root" worktree remove --force "$root/build-before"
    git -C "$root" worktree add --detach "$root/build-before" "$rev" >/dev/null 2>&1
  fi
  "$root/build-before/scripts/build.sh" program >/dev/null
  before="$root/build-before/build/cedd-search"
fi
data="$root/build/bench-dups"
mkdir -p "$data"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sets=("100k 100000 3" "1m 1000000 1")
[ "$full" -eq 1 ] && sets+=("10m 10000000 2")
for set in "${sets[@]}"; do
  read -r name entries seed <<<"$set"
  if [ ! -f "$data/photo-$name.idx" ]; then
    t0=$(date +%s.%N)
    "$root/build/bench/make_search_index" "$data/photo-$name.idx" "$entries" "$seed" --cluster-max 200 --photo-like
    echo "made the $name index ($entries entries) in $(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s" >&2
  fi
  cat "$data/photo-$name.idx" >/dev/null
done

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# Median wall seconds of REPEAT runs of the command, its output to OUT.
medianOf() {
  local out=$1 i t0 t1
  shift
  for i in $(seq "$repeat"); do
    t0=$(date +%s.%N)
    "$@" >"$out"
    t1=$(date +%s.%N)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }'
  done | median
}
cores=$(nproc)
scaled() { awk -v g="$1" -v c="$cores" 'BEGIN { printf "%.2f", g * 15 / c }'; }
exponent() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", log(b / a) / log(10) }'; }
compareBefore() {   # NAME ARGS...: the older build's time beside, and its output byte-identical
  local name=$1
  shift
  [ -n "$before" ] || { echo "-"; return; }
  local s
  s=$(medianOf "$work/before-$name.txt" "$before" duplicates "$@")
  cmp -s "$work/before-$name.txt" "$work/$name.txt" || { echo "duplicates.sh: $name differs from the older build's output" >&2; exit 1; }
  echo "$s"
}

load=$(cut -d' ' -f1-3 /proc/loadavg)
printf '%-26s %9s %9s %10s %s\n' measurement seconds before pairs "goal on $cores cores"
row() { printf '%-26s %9s %9s %10s %s\n' "$@"; }
s100k=$(medianOf "$work/100k.txt" "$program" duplicates "$data/photo-100k.idx" --min 0.9)
row "0.9 over 100K" "$s100k" "$(compareBefore 100k "$data/photo-100k.idx" --min 0.9)" "$(wc -l <"$work/100k.txt")" "-"
s1m=$(medianOf "$work/1m.txt" "$program" duplicates "$data/photo-1m.idx" --min 0.9)
row "0.9 over 1M" "$s1m" "$(compareBefore 1m "$data/photo-1m.idx" --min 0.9)" "$(wc -l <"$work/1m.txt")" "<= $(scaled 2) s"
s1m95=$(medianOf "$work/1m95.txt" "$program" duplicates "$data/photo-1m.idx" --min 0.95)
row "0.95 over 1M" "$s1m95" "$(compareBefore 1m95 "$data/photo-1m.idx" --min 0.95)" "$(wc -l <"$work/1m95.txt")" "<= $(scaled 1) s"
largest="$data/photo-1m.idx"
if [ "$full" -eq 1 ]; then
  s10m=$(medianOf "$work/10m.txt" "$program" duplicates "$data/photo-10m.idx" --min 0.9)
  row "0.9 over 10M" "$s10m" - "$(wc -l <"$work/10m.txt")" "<= $(scaled 60) s"
  largest="$data/photo-10m.idx"
  echo "exponent of the time's growth: $(exponent "$s100k" "$s1m") from 100K to 1M, $(exponent "$s1m" "$s10m") from 1M to 10M (2 is quadratic)"
else
  echo "exponent of the time's growth: $(exponent "$s100k" "$s1m") from 100K to 1M (2 is quadratic; --full adds 10M)"
fi
st=$(medianOf "$work/100kt.txt" "$program" duplicates "$data/photo-100k.idx" --min 0.9 --turned)
row "0.9 --turned over 100K" "$st" - "$(wc -l <"$work/100kt.txt")" "<= 3x the plain run"
# The benchmark's entries are imported, without layouts: this is the class and check of each
# pair, the layout comparison itself left out.
sc=$(medianOf "$work/100kc.txt" "$program" duplicates "$data/photo-100k.idx" --min 0.9 --confirm)
row "0.9 --confirm over 100K" "$sc" - "$(wc -l <"$work/100kc.txt")" "<= 1.5x the plain run"
sg=$(medianOf "$work/100kg.txt" "$program" duplicates "$data/photo-100k.idx" --min 0.9 --groups)
row "0.9 --groups over 100K" "$sg" "$(compareBefore 100kg "$data/photo-100k.idx" --min 0.9 --groups)" "-" "-"
/usr/bin/time -f %M -o "$work/rss" "$program" duplicates "$largest" --min 0.9 >/dev/null
echo "peak resident memory of the largest run: $(( $(cat "$work/rss") / 1024 )) MB with the mapped index of $(( $(stat -L -c %s "$largest") >> 20 )) MB (default --memory 2 GiB)"
echo "load average at the start: $load"
