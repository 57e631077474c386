#!/usr/bin/env bash
# One task of a job array: finds the pairs of part $SLURM_ARRAY_TASK_ID of N of duplicates.
#   sbatch --array=0-$((N-1)) --cpus-per-task=C duplicates-parts.sbatch N PART_DIR INDEX [OPTION...]
# writes PART_DIR/pairs-I-of-N (PART_DIR on storage every node and the join job see); OPTIONs
# (--min T, --turned, --memory BYTES, --temp DIR) go to every part. Join them with
#   cedd-search duplicates INDEX --from PART_DIR/pairs-*-of-N [--groups]
# which prints what one run over the whole index prints. cedd-search is taken from PATH, or
# from $CEDD_SEARCH.
#SBATCH --job-name=cedd-pairs
#SBATCH --output=cedd-pairs-%A_%a.out
set -euo pipefail
if [ $# -lt 3 ] || [ -z "${SLURM_ARRAY_TASK_ID:-}" ]; then
  echo "usage: sbatch --array=0-\$((N-1)) [--cpus-per-task=C] duplicates-parts.sbatch N PART_DIR INDEX [OPTION...]" >&2
  exit 2
fi
parts=$1 dir=$2 index=$3
shift 3
part=$SLURM_ARRAY_TASK_ID
if [ "$part" -ge "$parts" ]; then
  echo "duplicates-parts: task $part is outside the $parts parts" >&2
  exit 2
fi
mkdir -p "$dir"
out="$dir/pairs-$part-of-$parts"
# Written under a temporary name and renamed when complete, so that a killed task leaves no
# part that the join could take for finished (the join refuses a part without its end line too).
"${CEDD_SEARCH:-cedd-search}" duplicates "$index" --part "$part/$parts" "$@" >"$out.partial"
mv -f "$out.partial" "$out"
