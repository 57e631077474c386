#!/usr/bin/env bash
# Submits the job array over N shards and the merge that starts once every shard is done:
#   scripts/slurm/submit.sh N CPUS_PER_TASK SHARD_DIR OUT PATH... [-- SBATCH_OPTION...]
# Prints the two job IDs. Options after -- (a partition, a time limit, an account) go to both.
set -euo pipefail
if [ $# -lt 5 ]; then
  echo "usage: submit.sh N CPUS_PER_TASK SHARD_DIR OUT PATH... [-- SBATCH_OPTION...]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
shards=$1 cpus=$2 dir=$3 out=$4
shift 4
paths=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do paths+=("$1"); shift; done
[ $# -gt 0 ] && shift
extra=("$@")
[ ${#paths[@]} -gt 0 ] || { echo "submit.sh: no PATH to index" >&2; exit 2; }
array=$(sbatch --parsable "${extra[@]}" --array="0-$((shards - 1))" --cpus-per-task="$cpus" \
  "$here/index-shards.sbatch" "$shards" "$dir" "${paths[@]}")
array=${array%%;*}   # --parsable may add ";CLUSTER"
merge=$(sbatch --parsable "${extra[@]}" --dependency="afterok:$array" --kill-on-invalid-dep=yes \
  "$here/merge.sbatch" "$shards" "$dir" "$out")
merge=${merge%%;*}
echo "index array: $array  merge: $merge"
