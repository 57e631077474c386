#!/usr/bin/env bash
# Builds the program if needed and runs it on DIR (default: the bundled samples), in build/,
# so that its ReviDIZI.txt lands there (ignored by git) and the checkout stays clean.
#   scripts/run.sh [DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" program >/dev/null
args=("$@")
[ $# -eq 0 ] && args=("$root/samples")
# The program runs in build/: a relative directory still means one below the caller's.
if [ ${#args[@]} -eq 1 ]; then
  case ${args[0]} in
    /* | -h | --help | --version) ;;
    *) args[0]=$PWD/${args[0]} ;;
  esac
fi
cd "$root/build"
stamp() { stat -c %y ReviDIZI.txt 2>/dev/null || true; }
before=$(stamp)
status=0
./cedd "${args[@]}" || status=$?
# Only a run that wrote the file points to it; a refused start leaves it alone.
if [ -f ReviDIZI.txt ] && [ "$(stamp)" != "$before" ]; then
  echo "run.sh: the descriptor file is $root/build/ReviDIZI.txt"
fi
exit "$status"
