#!/usr/bin/env bash
# Peak memory on hostile input: a directory of BMP headers that claim huge pictures in a few
# bytes (and a sparse file that really is too big), run through the program. The peak must
# stay near the workspace's resident part, whatever the headers claim.
#   bench/hostile.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" >/dev/null
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/images"
python3 - "$dir/images" <<'PY'
import os, struct, sys
out = sys.argv[1]
def header(w, h, off=54, bits=24, comp=0):
    return struct.pack("<2sIHHI", b"BM", 0, 0, 0, off) + struct.pack("<IiiHHIIiiII", 40, w, h, 1, bits, comp, 0, 0, 0, 0, 0)
claims = [(100000, 100000), (2**31 - 1, 2**31 - 1), (2**31 - 1, -(2**31)), (30000, 30000), (80, 2**31 - 1),
          (2**31 - 1, 80), (65536, 65536), (2640, 2560)]
for i, (w, h) in enumerate(claims):
    for keep in (30, 54, 4096):
        data = header(w, h)[:keep] + b"\xff" * max(0, keep - 54)
        open(os.path.join(out, f"claim{i}-{keep}.bmp"), "wb").write(data)
    # A header far past the end of a short file.
    open(os.path.join(out, f"offset{i}.bmp"), "wb").write(header(w, h, off=2**32 - 1) + b"\0" * 100)
# Really too big (n = 1056), sparse: checked in full, never read.
with open(os.path.join(out, "sparse-too-big.bmp"), "wb") as f:
    f.write(header(2640, 2560))
    f.truncate(54 + 2640 * 3 * 2560)
PY
count=$(ls "$dir/images" | wc -l)
(cd "$dir" && /usr/bin/time -f %M -o "$dir/rss" "$root/build/cedd" "$dir/images" </dev/null >/dev/null 2>"$dir/err") || true
notices=$(grep -c -E "could not be read|too big" "$dir/ReviDIZI.txt" || true)
echo "hostile files: $count, notice lines: $notices, peak resident memory: $(awk '{ printf "%.1f", $1 / 1024 }' "$dir/rss") MB"
[ "$notices" -eq "$count" ]
