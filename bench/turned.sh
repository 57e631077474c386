#!/usr/bin/env bash
# How close turned and mirrored copies of real pictures come, with and without --turned, and
# what --turned costs. Makes, from the samples and from pictures of make_corpus (sides that are
# and are not multiples of 80), copies turned by 90, 180 and 270 degrees, mirrored about either
# axis, transposed and transversed (pure-Python BMP rewrites), indexes them with cedd-search and
# prints, for each copy, its score against its original as a plain query gives it and as
# `query --turned` gives it, with the exchange found.
#   bench/turned.sh [--program PROGRAM]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
program="$root/build/cedd-search"
[ "${1:-}" = --program ] && program=$(realpath "$2")
"$root/scripts/build.sh" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/pics"
cp "$root"/samples/*.bmp "$work/pics/"
mkdir -p "$work/corpus" "$work/square"
"$root/build/bench/make_corpus" "$work/corpus" 2 >/dev/null                 # 640 x 480, 800 x 600
"$root/build/bench/make_corpus" "$work/square" 1 400 320 >/dev/null         # multiples of 80
for f in "$work"/corpus/*.bmp "$work"/square/*.bmp; do mv "$f" "$work/pics/made-$(basename "$(dirname "$f")")-$(basename "$f")"; done
python3 - "$work/pics" <<'PY'
import os, struct, sys
top = sys.argv[1]
def load(path):
    d = open(path, 'rb').read()
    off, = struct.unpack('<I', d[10:14]); w, h = struct.unpack('<ii', d[18:26])
    row = (w * 3 + 3) & ~3
    px = [[d[off + (h - 1 - y) * row + 3 * x: off + (h - 1 - y) * row + 3 * x + 3] for x in range(w)] for y in range(h)]
    return px
def save(path, px):
    h, w = len(px), len(px[0]); row = (w * 3 + 3) & ~3
    body = b''.join(b''.join(px[y]) + bytes(row - 3 * w) for y in range(h - 1, -1, -1))
    head = struct.pack('<2sIHHI', b'BM', 54 + len(body), 0, 0, 54)
    info = struct.pack('<IiiHHIIiiII', 40, w, h, 1, 24, 0, len(body), 2835, 2835, 0, 0)
    open(path, 'wb').write(head + info + body)
turns = {
    'rot90': lambda p: [list(r) for r in zip(*p[::-1])],
    'rot180': lambda p: [r[::-1] for r in p[::-1]],
    'rot270': lambda p: [list(r) for r in zip(*p)][::-1],
    'flipH': lambda p: [r[::-1] for r in p],
    'flipV': lambda p: p[::-1],
    'transpose': lambda p: [list(r) for r in zip(*p)],
    'transverse': lambda p: [list(r) for r in zip(*p[::-1])][::-1],
}
for name in sorted(os.listdir(top)):
    px = load(os.path.join(top, name))
    for t, f in turns.items():
        save(os.path.join(top, name[:-4] + '~' + t + '.bmp'), f(px))
PY
"$program" index "$work/t.idx" "$work/pics" >/dev/null 2>&1 || true
printf '%-36s %10s %10s %s\n' copy plain turned exchange
for original in "$work"/pics/*.bmp; do
  case $original in *~*) continue ;; esac
  base=${original%.bmp}
  plain=$("$program" query "$work/t.idx" "@$original" -k 100)
  turned=$("$program" query "$work/t.idx" "@$original" -k 100 --turned)
  for copy in "$base"~*.bmp; do
    p=$(awk -F'\t' -v c="$copy" '$2 == c { print $1 }' <<<"$plain")
    read -r t e < <(awk -F'\t' -v c="$copy" '$2 == c { print $1, $3 }' <<<"$turned")
    printf '%-36s %10s %10s %s\n' "$(basename "$copy")" "$p" "$t" "$e"
  done
done
