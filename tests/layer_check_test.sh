#!/usr/bin/env bash
# The layer check on a copy of the sources: passes on them as they are, and fails, naming the
# file, on each include planted against the layers.
#   tests/layer_check_test.sh CHECK SRC
set -euo pipefail
check=${1:?usage: layer_check_test.sh CHECK SRC}
src=${2:?usage: layer_check_test.sh CHECK SRC}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
# file to plant in | include planted | what the check must say
cases=(
  'engine/planted.cpp|#include "search/scan.h"|src/engine/planted.cpp:1: engine includes search/scan.h, of a layer that is not below its own'
  'image/planted.h|  #  include "console/console.h"|src/image/planted.h:1: image includes console/console.h, of a layer that is not below its own'
  'search/planted.cpp|#include "device/runtime.h"|src/search/planted.cpp:1: search includes device/runtime.h: above the engine only engine/ headers reach the executors'
  'newfolder/planted.cpp|#include <cstdio>|src/newfolder: a folder without a layer: add it to tests/layer_check.sh'
  'python/planted.cpp|#include <sys/mman.h>|src/python/planted.cpp:1: includes <sys/mman.h>: the operating system is reached through platform/'
  'collection/planted.h|# include <unistd.h>|src/collection/planted.h:1: includes <unistd.h>: the operating system is reached through platform/'
  'main/planted.cpp|#include <Windows.h>|src/main/planted.cpp:1: includes <Windows.h>: the operating system is reached through platform/'
)
for c in "${cases[@]}"; do
  IFS='|' read -r file include expected <<<"$c"
  rm -rf "$work/src"
  cp -r "$src" "$work/src"
  mkdir -p "$(dirname "$work/src/$file")"
  printf '%s\n' "$include" >"$work/src/$file"
  if out=$(bash "$check" "$work/src"); then
    echo "FAIL: the check passed with $file holding: $include"
    failed=1
  elif ! grep -qxF "$expected" <<<"$out"; then
    echo "FAIL: for $file the check said:"
    echo "$out"
    failed=1
  fi
done
# Library headers, names beside the file and the platform's own system headers are not counted.
rm -rf "$work/src"
cp -r "$src" "$work/src"
printf '#include <vector>\n#include <cstdio>\n#include <jpeglib.h>\n#include "workspace.h"\n' >"$work/src/engine/planted.cpp"
printf '#include <unistd.h>\n#include <sys/stat.h>\n' >"$work/src/platform/posix/planted.cpp"
if ! out=$(bash "$check" "$work/src"); then
  echo "FAIL: the check refused library headers or a name beside the file:"
  echo "$out"
  failed=1
fi
[ "$failed" = 0 ] && echo "the check fails on every planted include"
exit "$failed"
