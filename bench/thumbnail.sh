#!/usr/bin/env bash
# The thumbnails' benchmark: builds it, writes a 12 MP JPEG once (build/bench-thumbnail/) and
# prints the times of its thumbnail and large view made, and of the thumbnail from the memory
# and the disk cache, beside the index's own decode of the file.
#   bench/thumbnail.sh [REPEAT]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
start=$(date +%s)
"$root/scripts/build.sh" >/dev/null
cmake --build "$root/build" -j "${JOBS:-$(nproc)}" --target thumbnail_bench >/dev/null
mkdir -p "$root/build/bench-thumbnail"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
"$root/build/bench/thumbnail_bench" "$root/build/bench-thumbnail" "${1:-9}"
echo "thumbnail benchmark: $(( $(date +%s) - start )) s"
