#!/usr/bin/env bash
# The throughput benchmark. Builds the program, writes three corpora (once, into
# build/bench-corpus/SET) and prints, for each set on 1 core, 2 cores and all cores, the
# program's wall time beside the time of cat reading the same files under the same taskset in
# the same run (page cache warm), their ratio, images and megabytes per second and the
# program's peak resident memory, which must stay under 21 MB plus three times the largest
# image plus 2 MB per worker.
#   photos  200 photos, 640 x 480 to 2560 x 1920 (1.17 GB)
#   thumbs  20,000 thumbnails, 96 x 96
#   web     3,000 pictures, 384 x 256
# The descriptor lines must be byte-identical on every core count, and identical to the
# reference lines of the set: those of a baseline program given with --baseline (which then
# runs beside the program, so both are measured in the same run), or else those kept from the
# last baseline run in build/bench-corpus/SET/reference.txt.
#   bench/run.sh [--baseline PROGRAM] [--program PROGRAM] [--repeat N] [SET...]
# With --repeat N every measurement runs N times and the median of each time is printed;
# --program measures another build of the program instead of build/cedd; --before REV builds
# commit REV into build-before/ (bench/before.sh) and runs its cedd as the baseline.
# For the thumbnails on C cores it also prints the all-core time beside C one-core processes
# over a C-th of the files each (goal: at most 1.2 times theirs) and beside C parallel cats of
# the same parts (goal: at most 2.5 times), and the 2-core time over the 1-core time (goal: at
# most 0.6). Each table's header gives the load average when it started.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
baseline=""
program=""
repeat=1
sets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --baseline) baseline=$(realpath "$2"); shift 2 ;;
    --before) baseline=$("$root/bench/before.sh" "$2")/cedd; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --program) program=$(realpath "$2"); shift 2 ;;
    photos|thumbs|web) sets+=("$1"); shift ;;
    *) echo "usage: bench/run.sh [--baseline PROGRAM | --before REV] [--program PROGRAM] [--repeat N] [photos|thumbs|web ...]" >&2; exit 2 ;;
  esac
done
[ ${#sets[@]} -eq 0 ] && sets=(photos thumbs web)
"$root/scripts/deps.sh" bench
if [ -z "$program" ]; then
  "$root/scripts/build.sh" >/dev/null
  program="$root/build/cedd"
fi
[ -x "$root/build/bench/make_corpus" ] || "$root/scripts/build.sh" >/dev/null
cores=$(nproc)
counts=$(printf '%s\n' 1 2 "$cores" | awk -v c="$cores" '$1 <= c' | sort -nu)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
strip() { sed '/^time=/d' "$1"; }

# Runs PROGRAM on DIR under MASK; prints "seconds peak-KB" and leaves the lines in OUT.
timed() {
  local prog=$1 dir=$2 mask=$3 out=$4
  local t0 t1
  t0=$(now)
  (cd "$work" && /usr/bin/time -f %M -o "$work/rss" taskset -c "$mask" "$prog" "$dir" \
     </dev/null >/dev/null 2>"$work/err") || { echo "$prog failed on $dir:" >&2; cat "$work/err" >&2; exit 1; }
  t1=$(now)
  strip "$work/ReviDIZI.txt" >"$out"
  echo "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }') $(cat "$work/rss")"
}

status=0
for set in "${sets[@]}"; do
  case "$set" in
    photos) count=200; size=() ;;
    thumbs) count=20000; size=(96 96) ;;
    web) count=3000; size=(384 256) ;;
  esac
  corpus="$root/build/bench-corpus/$set"
  if [ ! -f "$corpus/.complete-$count" ]; then
    rm -rf "$corpus" && mkdir -p "$corpus"
    "$root/build/bench/make_corpus" "$corpus" "$count" "${size[@]}"
    touch "$corpus/.complete-$count"
  fi
  bytes=$(find "$corpus" -name '*.bmp' -printf '%s\n' | awk '{ s += $1 } END { print s }')
  largest=$(find "$corpus" -name '*.bmp' -printf '%s\n' | sort -n | tail -1)
  mb=$(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1e6 }')
  (cd "$corpus" && cat -- *.bmp >/dev/null)   # warm the page cache
  echo
  echo "set $set: $count images, $mb MB; machine: $cores cores; median of $repeat; load average $(cut -d' ' -f1-3 /proc/loadavg)"
  header=(cores "cedd s" "cat s" ratio goal "images/s" "MB/s" "peak MB" "bound MB")
  [ -n "$baseline" ] && header+=("before s" "before ratio" "before MB")
  printf '%-6s %8s %8s %6s %6s %9s %8s %8s %8s %9s %12s %9s\n' "${header[@]}" | sed 's/ *$//'
  reference="$corpus/reference.txt"
  : >"$work/table"
  for n in $counts; do
    mask="0-$((n - 1))"
    : >"$work/cat"; : >"$work/run"; : >"$work/base"
    for ((r = 0; r < repeat; ++r)); do
      t0=$(now); (cd "$corpus" && taskset -c "$mask" cat -- *.bmp >/dev/null); t1=$(now)
      awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }' >>"$work/cat"
      timed "$program" "$corpus" "$mask" "$work/lines-$n.txt" >>"$work/run"
      if [ -n "$baseline" ]; then
        timed "$baseline" "$corpus" "$mask" "$work/base-$n.txt" >>"$work/base"
      fi
    done
    cat_s=$(median <"$work/cat")
    run_s=$(cut -d' ' -f1 "$work/run" | median)
    run_kb=$(cut -d' ' -f2 "$work/run" | sort -n | tail -1)
    extra=""
    if [ -n "$baseline" ]; then
      base_s=$(cut -d' ' -f1 "$work/base" | median)
      base_kb=$(cut -d' ' -f2 "$work/base" | sort -n | tail -1)
      extra=$(awk -v s="$base_s" -v c="$cat_s" -v k="$base_kb" 'BEGIN { printf " %9.3f %12.2f %9.1f", s, s / c, k / 1024 }')
      if [ "$n" = "$cores" ]; then cp "$work/base-$n.txt" "$reference"; fi
      if ! cmp -s "$work/base-$n.txt" "$work/lines-$n.txt"; then
        echo "set $set, $n cores: descriptor lines differ from the baseline's" >&2
        status=1
      fi
    fi
    # The memory bound: 21 MB, three times the largest image, 2 MB per worker (one per core, 16 at most).
    workers=$((n < 16 ? n : 16))
    bound_kb=$(awk -v l="$largest" -v w="$workers" 'BEGIN { printf "%d", (21e6 + 3 * l + w * 2e6) / 1024 }')
    if [ "$run_kb" -gt "$bound_kb" ]; then
      echo "set $set, $n cores: peak memory $((run_kb / 1024)) MB above the bound of $((bound_kb / 1024)) MB" >&2
      status=1
    fi
    # The ratio to reach: on all cores of a machine with 8 or more, 1.5 for the small sets and
    # 1.0 for the photos; on 2 cores 2.5 for the small sets; on 1 core 3 for the thumbnails.
    goal=-
    if [ "$n" = "$cores" ] && [ "$cores" -ge 8 ]; then goal=$([ "$set" = photos ] && echo 1.0 || echo 1.5)
    elif [ "$n" = 2 ] && [ "$set" != photos ]; then goal=2.5
    elif [ "$n" = 1 ] && [ "$set" = thumbs ]; then goal=3.0; fi
    awk -v c="$n" -v run="$run_s" -v cat="$cat_s" -v g="$goal" -v m="$mb" -v k="$count" -v r="$run_kb" -v b="$bound_kb" -v x="$extra" 'BEGIN {
        printf "%-6s %8.3f %8.3f %6.2f %6s %9.1f %8.1f %8.1f %8.1f%s\n", c, run, cat, run / cat, g, k / run, m / run, r / 1024, b / 1024, x }' | tee -a "$work/table"
  done
  if [ "$set" = thumbs ]; then
    # The same files as C parts of a C-th each (hard links), for C one-core runs and C cats.
    parts="$root/build/bench-corpus/thumbs-parts-$cores"
    if [ ! -f "$parts/.complete" ]; then
      rm -rf "$parts"
      python3 - "$corpus" "$parts" "$cores" <<'PY'
import os, sys
corpus, parts, cores = sys.argv[1], sys.argv[2], int(sys.argv[3])
names = sorted(n for n in os.listdir(corpus) if n.endswith('.bmp'))
for k in range(cores):
    os.makedirs(os.path.join(parts, str(k)), exist_ok=True)
for i, name in enumerate(names):
    os.link(os.path.join(corpus, name), os.path.join(parts, str(i * cores // len(names)), name))
PY
      touch "$parts/.complete"
    fi
    # Wall seconds of C processes at once, process k on core k: "cedd PROGRAM" or "cat".
    together() {
      local what=$1 t0 t1 k
      t0=$(now)
      for ((k = 0; k < cores; ++k)); do
        if [ "$what" = cat ]; then
          (cd "$parts/$k" && taskset -c "$k" cat -- *.bmp >/dev/null) &
        else
          mkdir -p "$work/part-$k"
          (cd "$work/part-$k" && taskset -c "$k" "$what" "$parts/$k" </dev/null >/dev/null 2>&1) &
        fi
      done
      wait
      t1=$(now)
      awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'
    }
    : >"$work/procs"; : >"$work/cats"; : >"$work/procs-before"
    for ((r = 0; r < repeat; ++r)); do
      together "$program" >>"$work/procs"
      together cat >>"$work/cats"
      [ -n "$baseline" ] && together "$baseline" >>"$work/procs-before"
    done
    procs_s=$(median <"$work/procs"); cats_s=$(median <"$work/cats")
    all_s=$(awk -v c="$cores" '$1 == c { print $2 }' "$work/table")
    one_s=$(awk '$1 == 1 { print $2 }' "$work/table")
    two_s=$(awk '$1 == 2 { print $2 }' "$work/table")
    echo "small pictures on $cores cores: cedd ${all_s} s beside $cores one-core processes ${procs_s} s and $cores parallel cats ${cats_s} s"
    awk -v a="$all_s" -v p="$procs_s" -v c="$cats_s" -v one="$one_s" -v two="$two_s" 'BEGIN {
        printf "  cedd / one-core processes %.2f (goal <= 1.2); cedd / parallel cats %.2f (goal <= 2.5)", a / p, a / c
        if (two != "") printf "; 2 cores / 1 core %.2f (goal <= 0.6)", two / one
        printf "\n" }'
    if [ -n "$baseline" ]; then
      before_all=$(awk -v c="$cores" '$1 == c { print $10 }' "$work/table")
      before_one=$(awk '$1 == 1 { print $10 }' "$work/table")
      before_two=$(awk '$1 == 2 { print $10 }' "$work/table")
      awk -v a="$before_all" -v p="$(median <"$work/procs-before")" -v c="$cats_s" -v one="$before_one" -v two="$before_two" 'BEGIN {
          printf "  before: cedd %.3f s beside its one-core processes %.3f s: %.2f; / parallel cats %.2f", a, p, a / p, a / c
          if (two != "") printf "; 2 cores / 1 core %.2f", two / one
          printf "\n" }'
    fi
  fi
  for n in $counts; do
    if ! cmp -s "$work/lines-1.txt" "$work/lines-$n.txt"; then
      echo "set $set: descriptor lines differ between 1 core and $n cores" >&2
      status=1
    fi
  done
  if [ -f "$reference" ]; then
    if cmp -s "$reference" "$work/lines-1.txt"; then
      echo "descriptor lines identical on every core count and to the reference"
    else
      echo "set $set: descriptor lines differ from the reference ($reference)" >&2
      status=1
    fi
  else
    echo "descriptor lines identical on every core count (no reference yet: run once with --baseline)"
  fi
done
exit $status
