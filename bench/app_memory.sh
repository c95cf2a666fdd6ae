#!/bin/bash
# The desktop application's memory over a day's batches: the window open under Xvfb on the
# simulated scanner, recognition off, BATCHES batches of SHEETS two-sided 300 dpi colour sheets in
# one process. After each batch is saved and the program has gone quiet, the memory it holds
# (VmRSS); at the end its peak (VmHWM).
# Usage: bench/app_memory.sh [build folder] [sheets] [batches]   (default: target 40 3)
# Extra environment for the program (MALLOC_MMAP_THRESHOLD_=1048576, say) passes through.
set -euo pipefail
build=$(realpath "${1:-target}")
sheets=${2:-40}
batches=${3:-3}
cd "$(dirname "$0")/.."
root=$PWD
. bench/app_session.sh
make_work 1-letter-front 2-letter-back
mkdir -p "$work/out"
cat >"$work/data/config.json" <<JSON
{"current": "default", "profiles": [{"id": "default", "name": "Documents", "ocr": false,
 "cleanup": {"straighten": true, "upright": true, "whiten": true},
 "destinations": [{"kind": "folder", "path": "$work/out"}]}]}
JSON

export VYR_BINARY_DIR=$build
start_app

kib() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$pid/status"; }
settle
for b in $(seq 1 "$batches"); do
  commands=(empty-feeder)
  for _ in $(seq 1 "$sheets"); do commands+=("sheet front=$work/front.pnm back=$work/back.pnm"); done
  scripts/sim "${commands[@]}" >/dev/null
  scripts/sim press >/dev/null
  t0=$SECONDS
  until [ "$(find "$work/out" -name '*.pdf' | wc -l)" -ge "$b" ]; do
    sleep 1
    if [ $((SECONDS - t0)) -gt 900 ]; then echo "batch $b was not saved in 15 minutes" >&2; exit 1; fi
  done
  settle
  printf 'batch %d: saved in %d s, holds %d MiB\n' "$b" $((SECONDS - t0)) $(($(kib VmRSS) / 1024))
done
printf 'peak %d MiB\n' $(($(kib VmHWM) / 1024))
