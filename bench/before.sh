#!/usr/bin/env bash
# Builds the programs of an earlier commit for the benchmarks to run beside this build: a git
# worktree of REV at build-before/src, built into build-before/build (Release, no tests), each
# only once per commit. Prints the directory that holds its cedd, cedd-search and bench/.
#   bench/before.sh [REV]    default: the commit the current benchmark figures start from
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rev=${1:-c4f1c53}
"$root/scripts/deps.sh" build index bench >&2
commit=$(git -C "$root" rev-parse --verify "$rev^{commit}")
before=$root/build-before
if [ "$(cat "$before/commit" 2>/dev/null)" != "$commit" ]; then
  echo "before.sh: building $rev (${commit:0:12}) into $before" >&2
  if [ -d "$before/src" ]; then git -C "$root" worktree remove --force "$before/src"; fi
  rm -rf "$before"
  mkdir -p "$before"
  git -C "$root" worktree add --detach "$before/src" "$commit" >/dev/null 2>&1
  cmake -S "$before/src" -B "$before/build" -DCMAKE_BUILD_TYPE=Release -DCEDD_TESTS=OFF >/dev/null
  cmake --build "$before/build" -j "${JOBS:-$(nproc)}" --target cedd cedd-search make_search_index >/dev/null
  echo "$commit" >"$before/commit"
fi
echo "$before/build"
