#!/usr/bin/env bash
# The cluster recipe on a real Slurm: a one-node cluster on the loopback, the job array of
# scripts/slurm over 4 shards and the merge job after it; the merged index must be the very
# index one unsharded run makes, byte for byte (so entry for entry), and export the same.
# Then the README's GNU parallel line, as written there, with this machine as its one host.
#   tests/slurm/slurm_test.sh [BUILD_DIR]     (default build/; needs root to start slurmd)
# Installs slurm-wlm and munge when missing (scripts/deps.sh cluster). Never skips: a cluster
# that cannot be started fails the test.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
program=$build/cedd-search
[ -x "$program" ] || { echo "slurm_test: $program is not built" >&2; exit 1; }
"$root/scripts/deps.sh" cluster

scratch=$(mktemp -d /tmp/cedd-slurm.XXXXXX)
# munged wants every folder above its socket searchable by all.
chmod 755 "$scratch"
# shellcheck source=loopback_cluster.sh
. "$root/tests/slurm/loopback_cluster.sh"
finish() {
  local status=$?
  cluster_down
  if [ "$status" -ne 0 ]; then
    echo "slurm_test: FAILED; job output:" >&2
    for f in "$scratch"/jobs/*.out; do [ -f "$f" ] && { echo "--- $f"; cat "$f"; } >&2; done
    cluster_logs >&2
  fi
  rm -rf "$scratch"
  exit "$status"
}
trap finish EXIT

# A collection of different pictures in nested folders, with one that cannot be decoded and
# one too small: the shards report those as the single run does, and still merge.
python3 - "$scratch/photos" <<'PY'
import os, struct, sys
top = sys.argv[1]
def bmp(path, w, h, seed):
    row = (w * 3 + 3) & ~3
    pixels = bytearray()
    for y in range(h):
        line = bytearray()
        for x in range(w):
            line += bytes(((x * (seed % 5 + 1) + y) & 255, (x // 7 * 30 + y // 3 + seed) & 255,
                           ((x // 11 + y // 13 + seed) % 2) * 190 + 30))
        pixels += line + bytes(row - len(line))
    head = struct.pack('<2sIHHI', b'BM', 54 + len(pixels), 0, 0, 54)
    info = struct.pack('<IiiHHIIiiII', 40, w, h, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(head + info + pixels)
for i in range(40):
    bmp(os.path.join(top, 'y%d' % (i % 4), 'm%d' % (i % 3), 'p%03d.bmp' % i), 80 + 8 * (i % 6), 80 + 4 * (i % 5), i)
bmp(os.path.join(top, 'small.bmp'), 40, 40, 1)
with open(os.path.join(top, 'y1', 'broken.jpg'), 'wb') as f:
    f.write(b'\xff\xd8\xff\xe0 not really a picture')
PY

status=0
"$program" index "$scratch/whole.idx" "$scratch/photos" 2>"$scratch/whole.err" || status=$?
[ "$status" -eq 1 ] || { cat "$scratch/whole.err" >&2; echo "slurm_test: the single run gave $status, not 1" >&2; exit 1; }

cluster_up "$scratch/cluster"
mkdir -p "$scratch/jobs"
export CEDD_SEARCH=$program
cpus=$(( $(nproc) >= 8 ? 2 : 1 ))
cd "$scratch/jobs"
ids=$("$root/scripts/slurm/submit.sh" 4 "$cpus" "$scratch/shards" "$scratch/merged.idx" "$scratch/photos" \
  -- --output="$scratch/jobs/%x-%A_%a.out" --time=10)
echo "slurm_test: $ids" >&2
array=$(sed -n 's/^index array: \([0-9]*\) .*/\1/p' <<<"$ids")
merge=$(sed -n 's/.* merge: \([0-9]*\)$/\1/p' <<<"$ids")
[ -n "$array" ] && [ -n "$merge" ] || { echo "slurm_test: cannot read the job IDs" >&2; exit 1; }
cluster_wait_job 180 "$merge"

states=$( (cluster_job_states "$array"; cluster_job_states "$merge") | sort | uniq -c)
echo "slurm_test: job states: $(tr '\n' ' ' <<<"$states")" >&2
[ "$(cluster_job_states "$array" | grep -c '^COMPLETED$')" -eq 4 ] || { echo "slurm_test: not every shard task completed" >&2; exit 1; }
[ "$(cluster_job_states "$merge")" = COMPLETED ] || { echo "slurm_test: the merge job did not complete" >&2; exit 1; }

# Each shard holds its own part and says which; together they hold every entry once.
total=0
for i in 0 1 2 3; do
  line=$("$program" verify "$scratch/shards/shard-$i-of-4.idx")
  grep -q "shard $i/4\$" <<<"$line" || { echo "slurm_test: $line" >&2; exit 1; }
  total=$((total + $(sed -n 's/.*intact, \([0-9]*\) entr.*/\1/p' <<<"$line")))
done
[ "$total" -eq 40 ] || { echo "slurm_test: the shards hold $total entries, not 40" >&2; exit 1; }
# The undecodable file is reported by exactly one task.
[ "$(cat "$scratch"/jobs/cedd-index-*.out | grep -c 'broken.jpg:')" -eq 1 ] ||
  { echo "slurm_test: broken.jpg is not reported by exactly one shard" >&2; exit 1; }

cmp "$scratch/whole.idx" "$scratch/merged.idx"
"$program" export "$scratch/whole.idx" "$scratch/whole"
"$program" export "$scratch/merged.idx" "$scratch/merged"
cmp "$scratch/whole.npy" "$scratch/merged.npy"
cmp "$scratch/whole.txt" "$scratch/merged.txt"
echo "slurm_test: 4 shards on Slurm merged into the single run's index ($(wc -l <"$scratch/whole.txt") entries)" >&2

# A second merge job over the OUT the first one wrote replaces it (merge.sbatch says --replace).
again=$(sbatch --parsable --output="$scratch/jobs/%x-%j.out" --time=10 "$root/scripts/slurm/merge.sbatch" 4 \
  "$scratch/shards" "$scratch/merged.idx")
again=${again%%;*}
cluster_wait_job 180 "$again"
[ "$(cluster_job_states "$again")" = COMPLETED ] || { echo "slurm_test: the second merge job did not complete" >&2; exit 1; }
cmp "$scratch/whole.idx" "$scratch/merged.idx"

# duplicates in 3 parts as a job array, joined: the same pairs and groups as one run.
cd "$scratch/jobs"
pairs=$(sbatch --parsable --output="$scratch/jobs/%x-%A_%a.out" --time=10 --array=0-2 --cpus-per-task="$cpus" \
  "$root/scripts/slurm/duplicates-parts.sbatch" 3 "$scratch/pairs" "$scratch/whole.idx" --min 0.3)
pairs=${pairs%%;*}
cluster_wait_job 180 "$pairs"
[ "$(cluster_job_states "$pairs" | grep -c '^COMPLETED$')" -eq 3 ] || { echo "slurm_test: not every part task completed" >&2; exit 1; }
"$program" duplicates "$scratch/whole.idx" --min 0.3 >"$scratch/pairs-single.txt"
"$program" duplicates "$scratch/whole.idx" --from "$scratch"/pairs/pairs-{0,1,2}-of-3 >"$scratch/pairs-joined.txt"
cmp "$scratch/pairs-single.txt" "$scratch/pairs-joined.txt"
"$program" duplicates "$scratch/whole.idx" --min 0.3 --groups >"$scratch/groups-single.txt"
"$program" duplicates "$scratch/whole.idx" --groups --from "$scratch"/pairs/pairs-{0,1,2}-of-3 >"$scratch/groups-joined.txt"
cmp "$scratch/groups-single.txt" "$scratch/groups-joined.txt"
[ -s "$scratch/pairs-single.txt" ] || { echo "slurm_test: no pairs to compare" >&2; exit 1; }
echo "slurm_test: duplicates in 3 parts on Slurm joined into the single run's $(wc -l <"$scratch/pairs-single.txt") pairs" >&2

# The README's line for GNU parallel over ssh hosts, word for word but for its folder and its
# host list: ":" is this machine, two jobs at a time.
line=$(grep -m1 '^N=16; mkdir -p /shared/shards && parallel ' "$root/README.md") ||
  { echo "slurm_test: the README has no GNU parallel line" >&2; exit 1; }
mkdir -p "$scratch/shared"
ln -s "$scratch/photos" "$scratch/shared/photos"
echo 2/: >"$scratch/shared/hosts.txt"
cd "$scratch/shared"
status=0
"$program" index single.idx photos 2>/dev/null || status=$?
[ "$status" -eq 1 ] || { echo "slurm_test: the single run in shared/ gave $status, not 1" >&2; exit 1; }
PATH=$build:$PATH bash -c "${line//\/shared/$scratch/shared}" >"$scratch/jobs/parallel.out" 2>&1 ||
  { cat "$scratch/jobs/parallel.out" >&2; echo "slurm_test: the GNU parallel line failed" >&2; exit 1; }
[ "$(ls shards/*.idx | wc -l)" -eq 16 ] || { echo "slurm_test: GNU parallel left $(ls shards/*.idx | wc -l) shards, not 16" >&2; exit 1; }
cmp single.idx photos.idx
echo "slurm_test: the GNU parallel line over 16 shards made the single run's index too" >&2
