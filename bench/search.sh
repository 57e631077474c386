#!/usr/bin/env bash
# The search benchmark. Builds the programs, makes three synthetic indexes once (into
# build/bench-search/: descriptor files of clusters of near-copies, see
# bench/make_search_index.cpp, imported with cedd-search import), warms the page cache and
# prints the median of --repeat runs of each measurement, all cores:
#   query 10M     one query against 10,000,000 entries: wall time of the whole command beside
#                 cat reading the 10,000,000 x 144 bytes of levels alone, and their ratio
#                 (goal at most 1.0, aim 0.5)
#   query 100x1M  100 queries in one command over 1,000,000 entries (goal at most 1 s)
#   query 100x10M 100 queries in one command over 10,000,000 entries (goal at most 0.15 s on
#                 15 cores, scaled by 15 / cores elsewhere)
#   dups 100K     duplicates over 100,000 entries with --min 0.9 (goal at most 5 s)
#   import 1M     cedd-search import of 1,000,000 descriptor lines into a new index beside
#                 sort -o of the same lines then sync (goal: at most 2 times), with the peak
#                 memory of each
#   import 10M    the same for the 10M set's 10,000,000 lines, once, under the default --memory
#                 (2 GiB: the import spills sorted runs beside the index)
#   export 1M     cedd-search export of the 1M index beside cp of the index then sync of the
#                 copy (goal: at most 1.5 times)
#   memory        peak resident memory of the 10M query beyond the levels it maps, per thread
#                 (goal: a few MB per thread)
# --before REV builds commit REV into build-before/ (bench/before.sh) and prints its times beside.
#   bench/search.sh [--program PROGRAM] [--before REV] [--repeat N]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
program=""
before=""
repeat=5
while [ $# -gt 0 ]; do
  case "$1" in
    --program) program=$(realpath "$2"); shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --before) before=$("$root/bench/before.sh" "$2")/cedd-search; shift 2 ;;
    *) echo "usage: bench/search.sh [--program PROGRAM] [--before REV] [--repeat N]" >&2; exit 2 ;;
  esac
done
"$root/scripts/deps.sh" bench
"$root/scripts/build.sh" >/dev/null
[ -z "$program" ] && program="$root/build/cedd-search"
make_index="$root/build/bench/make_search_index"
data="$root/build/bench-search"
mkdir -p "$data"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Each set once: NAME ENTRIES SEED.
for set in "10m 10000000 2" "1m 1000000 1" "100k 100000 3"; do
  read -r name entries seed <<<"$set"
  if [ ! -f "$data/$name.idx" ]; then
    echo "making the $name index ($entries entries): descriptor file, then cedd-search import..." >&2
    "$make_index" "$data/$name.idx" "$entries" "$seed" --levels "$data/$name.levels" --queries "$data/$name.queries" 100 \
      --descriptors "$data/$name.txt"
    "$program" import "$data/$name.idx" "$data/$name.txt" >/dev/null
    # The 10M lines stay for the import measured below.
    [ "$name" = 10m ] || rm -f "$data/$name.txt"
  fi
done
if [ ! -f "$data/10m.txt" ]; then
  echo "making the 10M descriptor lines again..." >&2
  "$make_index" "$work/unused.idx" 10000000 2 --descriptors "$data/10m.txt"
  rm -f "$work/unused.idx"
fi

now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# Wall seconds of one run of the command, its output to OUT.
timed() {
  local out=$1 t0 t1
  shift
  t0=$(now)
  "$@" >"$out"
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }'
}
# Median wall seconds of REPEAT runs.
medianOf() {
  local out=$1 i
  shift
  for i in $(seq "$repeat"); do timed "$out" "$@"; done | median
}

cat "$data/10m.idx" "$data/10m.levels" "$data/1m.idx" "$data/100k.idx" >/dev/null   # page cache warm
q10m=$(head -1 "$data/10m.queries")
mapfile -t q1m <"$data/1m.queries"
mapfile -t q10m100 <"$data/10m.queries"

cat_s=$(medianOf /dev/null cat "$data/10m.levels")
query_s=$(medianOf "$work/query.txt" "$program" query "$data/10m.idx" "$q10m")
q100_s=$(medianOf "$work/q100.txt" "$program" query "$data/1m.idx" "${q1m[@]}")
q10m100_s=$(medianOf "$work/q10m100.txt" "$program" query "$data/10m.idx" "${q10m100[@]}")
dups_s=$(medianOf "$work/dups.txt" "$program" duplicates "$data/100k.idx" --min 0.9)
# Import beside sort: the 1M set's lines again, page cache warm.
"$make_index" "$work/unused.idx" 1000000 1 --descriptors "$work/lines.txt"
cat "$work/lines.txt" >/dev/null
: >"$work/import" && : >"$work/sort"
importOnce() {  # PROGRAM OUT [LINES]: "seconds peak-KB"
  local t0 t1
  rm -f "$2"
  t0=$(now)
  /usr/bin/time -f %M -o "$work/irss" "$1" import "$2" "${3:-$work/lines.txt}" >/dev/null 2>&1
  t1=$(now)
  echo "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }') $(cat "$work/irss")"
}
for i in $(seq "$repeat"); do
  importOnce "$program" "$work/imported.idx" >>"$work/import"
  t0=$(now)
  /usr/bin/time -f %M -o "$work/srss" sort -o "$work/sorted.txt" "$work/lines.txt"
  sync
  t1=$(now)
  echo "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }') $(cat "$work/srss")" >>"$work/sort"
done
import_s=$(cut -d' ' -f1 "$work/import" | median); import_kb=$(cut -d' ' -f2 "$work/import" | sort -n | tail -1)
sort_s=$(cut -d' ' -f1 "$work/sort" | median); sort_kb=$(cut -d' ' -f2 "$work/sort" | sort -n | tail -1)
rm -f "$work/sorted.txt" "$work/unused.idx"
# The 10M lines once each, under the default --memory.
cat "$data/10m.txt" >/dev/null
read -r import10_s import10_kb < <(importOnce "$program" "$work/imported10m.idx" "$data/10m.txt")
rm -f "$work/imported10m.idx"
t0=$(now)
/usr/bin/time -f %M -o "$work/srss" sort -o "$work/sorted.txt" "$data/10m.txt"
sync "$work/sorted.txt"
t1=$(now)
sort10_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }'); sort10_kb=$(cat "$work/srss")
rm -f "$work/sorted.txt"

# Export beside cp of the index and sync of the copy: the 1M index, page cache warm, each
# output new.
: >"$work/export" && : >"$work/cp"
exportOnce() {  # PROGRAM INDEX OUT: seconds
  local t0 t1
  rm -f "$3.npy" "$3.txt"
  t0=$(now)
  "$1" export "$2" "$3" >/dev/null
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }'
}
for i in $(seq "$repeat"); do
  exportOnce "$program" "$data/1m.idx" "$work/exported" >>"$work/export"
  rm -f "$work/copy.idx"
  t0=$(now)
  cp "$data/1m.idx" "$work/copy.idx"
  sync "$work/copy.idx"
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }' >>"$work/cp"
done
rm -f "$work/copy.idx"
export_s=$(median <"$work/export"); cp_s=$(median <"$work/cp")

/usr/bin/time -f %M -o "$work/rss" "$program" query "$data/10m.idx" "$q10m" >/dev/null
threads=$(nproc)
levels_kb=$(( $(stat -L -c %s "$data/10m.levels") / 1024 ))
peak_kb=$(cat "$work/rss")
# The scan lets go of the mapped pages it has read, so the peak holds the pieces in flight and
# no more of the index: the peak itself bounds the memory beyond the mapped levels.
beyond_kb=$peak_kb
[ "$peak_kb" -gt "$levels_kb" ] && beyond_kb=$(( peak_kb - levels_kb ))

echo "machine: $(nproc) cores; median of $repeat; load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-14s %10s %10s %8s %s\n' measurement "seconds" "cat s" ratio goal
printf '%-14s %10s %10s %8s %s\n' "query 10M" "$query_s" "$cat_s" \
  "$(awk -v a="$query_s" -v b="$cat_s" 'BEGIN { printf "%.2f", a / b }')" "ratio <= 1.0 (aim 0.5)"
printf '%-14s %10s %10s %8s %s\n' "query 100x1M" "$q100_s" - - "<= 1 s"
printf '%-14s %10s %10s %8s %s\n' "query 100x10M" "$q10m100_s" - - "<= $(awk -v c="$(nproc)" 'BEGIN { printf "%.3f", 0.15 * 15 / c }') s"
printf '%-14s %10s %10s %8s %s\n' "dups 100K" "$dups_s" - - "<= 5 s ($(wc -l <"$work/dups.txt") pairs at 0.9)"
printf '%-14s %10s %10s %8s %s\n' "import 1M" "$import_s" "$sort_s" \
  "$(awk -v a="$import_s" -v b="$sort_s" 'BEGIN { printf "%.2f", a / b }')" \
  "ratio to sort -o + sync <= 2 (peak $((import_kb / 1024)) MB, sort's $((sort_kb / 1024)) MB)"
printf '%-14s %10s %10s %8s %s\n' "import 10M" "$import10_s" "$sort10_s" \
  "$(awk -v a="$import10_s" -v b="$sort10_s" 'BEGIN { printf "%.2f", a / b }')" \
  "under --memory 2 GiB (peak resident $((import10_kb / 1024)) MB, sort's $((sort10_kb / 1024)) MB)"
printf '%-14s %10s %10s %8s %s\n' "export 1M" "$export_s" "$cp_s" \
  "$(awk -v a="$export_s" -v b="$cp_s" 'BEGIN { printf "%.2f", a / b }')" "ratio to cp + sync of the index <= 1.5"
printf 'memory: peak resident %d KB for %d KB of levels; at most %d KB beyond them: %d KB per thread on %d threads\n' \
  "$peak_kb" "$levels_kb" "$beyond_kb" $(( beyond_kb / threads )) "$threads"
echo "best of the 10M query:"
sed -n 2,4p "$work/query.txt"

if [ -n "$before" ]; then
  # The same entries written by the earlier build's own writer, in the index format it reads.
  bdata="$(dirname "$(dirname "$before")")/bench-search"
  mkdir -p "$bdata"
  for set in "10m 10000000 2" "1m 1000000 1" "100k 100000 3"; do
    read -r name entries seed <<<"$set"
    [ -f "$bdata/$name.idx" ] || "$(dirname "$before")/bench/make_search_index" "$bdata/$name.idx" "$entries" "$seed"
  done
  cat "$bdata/10m.idx" "$bdata/1m.idx" "$bdata/100k.idx" >/dev/null
  b_query=$(medianOf "$work/b-query.txt" "$before" query "$bdata/10m.idx" "$q10m")
  b_q100=$(medianOf "$work/b-q100.txt" "$before" query "$bdata/1m.idx" "${q1m[@]}")
  b_q10m100=$(medianOf "$work/b-q10m100.txt" "$before" query "$bdata/10m.idx" "${q10m100[@]}")
  b_dups=$(medianOf "$work/b-dups.txt" "$before" duplicates "$bdata/100k.idx" --min 0.9)
  : >"$work/b-import"
  for i in $(seq "$repeat"); do importOnce "$before" "$work/b-imported.idx" >>"$work/b-import"; done
  b_import=$(cut -d' ' -f1 "$work/b-import" | median); b_import_kb=$(cut -d' ' -f2 "$work/b-import" | sort -n | tail -1)
  # The earlier build exports this build's 1M index (the same bytes as the one its import writes).
  : >"$work/b-export"
  for i in $(seq "$repeat"); do exportOnce "$before" "$data/1m.idx" "$work/b-exported" >>"$work/b-export"; done
  b_export=$(median <"$work/b-export")
  echo "before ($before), same run:"
  printf '%-14s %10s  now %s\n' "query 10M" "$b_query" "$query_s" "query 100x1M" "$b_q100" "$q100_s" \
    "query 100x10M" "$b_q10m100" "$q10m100_s" "dups 100K" "$b_dups" "$dups_s" "import 1M" "$b_import" "$import_s" \
    "export 1M" "$b_export" "$export_s"
  echo "import 1M peak: before $((b_import_kb / 1024)) MB, now $((import_kb / 1024)) MB"
  for f in query q100 q10m100; do
    cmp -s "$work/$f.txt" "$work/b-$f.txt" || { echo "search.sh: $f output differs from the build before" >&2; exit 1; }
  done
  cmp -s "$work/imported.idx" "$work/b-imported.idx" || { echo "search.sh: the imported index differs from the build before's" >&2; exit 1; }
  for f in npy txt; do
    cmp -s "$work/exported.$f" "$work/b-exported.$f" || { echo "search.sh: export's .$f differs from the build before's" >&2; exit 1; }
  done
  echo "outputs identical to the build before's: the queries, the imported 1M index, the export"
fi
