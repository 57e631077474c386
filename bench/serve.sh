#!/usr/bin/env bash
# The serve benchmark, on the search benchmark's 100,000-entry index (build/bench-search/100k.idx,
# made as bench/search.sh makes it) with copies of a 12 MP JPEG (made by the thumbnail
# benchmark's program) merged into it. Starts cedd-search serve on a free loopback port and
# prints, each beside the same work through the command line:
#   query by upload   POST /api/query of the 12 MP JPEG (goal 300 ms), beside cedd-search query
#                     INDEX PHOTO
#   thumbnail         GET /pic/G/N of the JPEG made (goal 30 ms) and from the cache (goal 1 ms),
#                     beside cedd-search query of a one-picture index with the JPEG (its decode
#                     and description)
#   duplicates view   GET /api/duplicates of the first 50 groups, searched and kept (goal 500
#                     ms), beside cedd-search duplicates INDEX --groups --format jsonl
#   page              bench/serve_page.py in headless Chromium when it and the browser group are
#                     there: the first page's load (goal 200 ms) and the duplicates view
#   bench/serve.sh [REPEAT]
#   SERVE_PROGRAM=PATH bench/serve.sh   serves with another build's cedd-search (bench/before.sh's),
#                                       for the figures before a change
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
repeat=${1:-9}
start=$(date +%s)
"$root/scripts/deps.sh" bench
"$root/scripts/build.sh" >/dev/null
cmake --build "$root/build" -j "${JOBS:-$(nproc)}" --target make_search_index thumbnail_bench >/dev/null
program=${SERVE_PROGRAM:-$root/build/cedd-search}
data=$root/build/bench-search
bench=$root/build/bench-serve
mkdir -p "$data" "$bench"
work=$(mktemp -d)
server=""
cleanup() {
  # The server ends with 0 on Ctrl-C; whatever it gives is not the benchmark's status.
  if [ -n "$server" ] && kill -INT "$server" 2>/dev/null; then wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

if [ ! -f "$data/100k.idx" ]; then
  echo "making the 100k index (100000 entries): descriptor file, then cedd-search import..." >&2
  "$root/build/bench/make_search_index" "$data/100k.idx" 100000 3 --levels "$data/100k.levels" \
    --queries "$data/100k.queries" 100 --descriptors "$data/100k.txt"
  "$program" import "$data/100k.idx" "$data/100k.txt" >/dev/null
  rm -f "$data/100k.txt"
fi
# The JPEG, and a file of its own for each thumbnail made.
[ -f "$bench/12mp.jpg" ] || "$root/build/bench/thumbnail_bench" "$bench" 1 >/dev/null
photo=$bench/12mp.jpg
mkdir -p "$work/photos" "$work/one"
for i in $(seq "$repeat"); do cp "$photo" "$work/photos/copy$i.jpg"; done
cp "$photo" "$work/one/12mp.jpg"
"$program" index "$work/photos.idx" "$work/photos" 2>/dev/null
"$program" index "$work/one.idx" "$work/one" 2>/dev/null
"$program" merge "$work/bench.idx" "$data/100k.idx" "$work/photos.idx" >/dev/null

now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# Median wall milliseconds of N runs of the command.
medianMs() {
  local n=$1 i t0 t1
  shift
  for i in $(seq "$n"); do
    t0=$(now)
    "$@" >/dev/null
    t1=$(now)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f\n", (b - a) * 1000 }'
  done | median
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
cat "$work/bench.idx" "$photo" >/dev/null   # page cache warm
"$program" serve "$work/bench.idx" --port 0 >"$work/address" 2>"$work/serve.err" &
server=$!
for _ in $(seq 100); do [ -s "$work/address" ] && break; sleep 0.1; done
address=$(head -1 "$work/address")
[ -n "$address" ] || { cat "$work/serve.err" >&2; exit 1; }
echo "server ($((100000 + repeat)) entries, $repeat copies of the JPEG among them):"
/usr/bin/python3 "$root/bench/serve_client.py" "$address" "$photo" --repeat "$repeat"
echo "command line:"
echo "query of the 12 MP JPEG (cedd-search query): $(medianMs "$repeat" "$program" query "$data/100k.idx" "$photo") ms"
echo "the 12 MP JPEG decoded and described (query of a one-picture index): $(medianMs "$repeat" "$program" query "$work/one.idx" "$photo") ms"
echo "duplicates --groups --format jsonl: $(medianMs 3 "$program" duplicates "$data/100k.idx" --groups --format jsonl) ms"
if [ -f "$root/bench/serve_page.py" ] && [ -x /usr/bin/chromium ] && [ -x /usr/bin/chromedriver ] &&
   /usr/bin/python3 -c 'import selenium' 2>/dev/null; then
  echo "browser:"
  /usr/bin/python3 "$root/bench/serve_page.py" "$address" || echo "bench/serve_page.py failed"
else
  echo "browser: skipped (needs bench/serve_page.py and scripts/deps.sh browser)"
fi
echo "serve benchmark: $(( $(date +%s) - start )) s"
