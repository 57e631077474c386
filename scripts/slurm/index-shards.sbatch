#!/usr/bin/env bash
# One task of a job array: indexes shard $SLURM_ARRAY_TASK_ID of N of a collection.
#   sbatch --array=0-$((N-1)) --cpus-per-task=C index-shards.sbatch N SHARD_DIR PATH...
# writes SHARD_DIR/shard-I-of-N.idx (SHARD_DIR on storage every node and the merge job see),
# decoding on the C cores Slurm gives the task. A task that is run again picks up where its
# index left off. cedd-search is taken from PATH, or from $CEDD_SEARCH. Each PATH is kept
# absolute, made so from the directory Slurm starts the task in (the one sbatch ran in): every
# node must see the collection under that one absolute path, or files change shards.
#SBATCH --job-name=cedd-index
#SBATCH --output=cedd-index-%A_%a.out
set -euo pipefail
if [ $# -lt 3 ] || [ -z "${SLURM_ARRAY_TASK_ID:-}" ]; then
  echo "usage: sbatch --array=0-\$((N-1)) [--cpus-per-task=C] index-shards.sbatch N SHARD_DIR PATH..." >&2
  exit 2
fi
shards=$1 dir=$2
shift 2
shard=$SLURM_ARRAY_TASK_ID
# The array's task IDs must be the shards 0..N-1; a task outside them would index nothing
# useful, and N is given, not taken from the array, so a single task can be run again alone.
if [ "$shard" -ge "$shards" ]; then
  echo "index-shards: task $shard is outside the $shards shards" >&2
  exit 2
fi
mkdir -p "$dir"
status=0
"${CEDD_SEARCH:-cedd-search}" index "$dir/shard-$shard-of-$shards.idx" "$@" \
  --shard "$shard/$shards" --workers "${SLURM_CPUS_PER_TASK:-1}" || status=$?
# 1: the shard was indexed, but some files could not be read (each is named above); that must
# not hold back the merge, which waits for every task to succeed.
if [ "$status" -eq 1 ]; then
  echo "index-shards: shard $shard/$shards written; the files named above were left out" >&2
  status=0
fi
exit "$status"
