#!/usr/bin/env bash
# Merges the N shard indexes that index-shards.sbatch wrote into one index:
#   sbatch --dependency=afterok:ARRAY_JOB_ID merge.sbatch N SHARD_DIR OUT
# Every shard must be there: a missing one fails the job and leaves OUT as it was. An OUT that
# is there already (the index of an earlier run) is replaced.
#SBATCH --job-name=cedd-merge
#SBATCH --output=cedd-merge-%j.out
set -euo pipefail
if [ $# -ne 3 ]; then
  echo "usage: sbatch --dependency=afterok:ARRAY_JOB_ID merge.sbatch N SHARD_DIR OUT" >&2
  exit 2
fi
shards=$1 dir=$2 out=$3
inputs=()
for ((i = 0; i < shards; i++)); do inputs+=("$dir/shard-$i-of-$shards.idx"); done
exec "${CEDD_SEARCH:-cedd-search}" merge --replace "$out" "${inputs[@]}"
