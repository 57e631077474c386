#!/usr/bin/env bash
# The Python module's benchmark. Prints, in one run:
#  - describe_many over the web set's 3,000 pictures of 384 x 256 given as NumPy arrays beside
#    cedd over the same pictures as BMP files (goal: at most 1.2 times cedd's time), both on
#    every core, page cache warm, the arrays read before the clock starts;
#  - Index.levels of a 10-million-entry index (goal: under 1 ms: a view, not a copy).
#   bench/python.sh [--repeat N]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
repeat=3
while [ $# -gt 0 ]; do
  case "$1" in
    --repeat) repeat=$2; shift 2 ;;
    *) echo "usage: bench/python.sh [--repeat N]" >&2; exit 2 ;;
  esac
done
"$root/scripts/build.sh" >/dev/null
corpus="$root/build/bench-corpus/web"   # the same set as bench/run.sh web
if [ ! -f "$corpus/.complete-3000" ]; then
  rm -rf "$corpus" && mkdir -p "$corpus"
  "$root/build/bench/make_corpus" "$corpus" 3000 384 256
  touch "$corpus/.complete-3000"
fi
index="$root/build/bench-search/python-10m.idx"
if [ ! -f "$index" ]; then
  echo "making a 10M-entry index for Index.levels..." >&2
  mkdir -p "$(dirname "$index")"
  "$root/build/bench/make_search_index" "$index.part" 10000000 2
  mv "$index.part" "$index"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$corpus" && cat -- *.bmp >/dev/null)
PYTHONPATH="$root/build/python" PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 "$root/bench/python_bench.py" \
  "$root/build/cedd" "$corpus" "$index" "$repeat" "$work"
