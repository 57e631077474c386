#!/usr/bin/env bash
# Builds if needed and runs the program on DIR (default: the bundled samples). ReviDIZI.txt
# is written into the current directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" >/dev/null
exec "$root/build/cedd" "${1:-$root/samples}"
