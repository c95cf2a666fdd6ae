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
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

scripts/samples "$work/samples" >/dev/null
pngtopnm "$work/samples/1-letter-front.png" >"$work/front.pnm"
pngtopnm "$work/samples/2-letter-back.png" >"$work/back.pnm"
cp -r "$build/sim" "$work/sim"
mkdir -p "$work/data" "$work/out" "$work/home"
cat >"$work/data/config.json" <<JSON
{"current": "default", "profiles": [{"id": "default", "name": "Documents", "ocr": false,
 "cleanup": {"straighten": true, "upright": true, "whiten": true},
 "destinations": [{"kind": "folder", "path": "$work/out"}]}]}
JSON

export VYR_SCAN_HOME=$work/data HOME=$work/home XDG_STATE_HOME=$work/home/state VYR_SCAN_SANE=$work/sim
export VYR_BINARY_DIR=$build
xvfb-run -a -s "-screen 0 1280x800x24" "$build/app/vyr-scan" >"$work/app.log" 2>&1 &
for _ in $(seq 1 100); do
  for p in $(pgrep -x vyr-scan || true); do
    grep -qz "^VYR_SCAN_HOME=$work/data\$" "/proc/$p/environ" 2>/dev/null && pid=$p
  done
  [ -n "$pid" ] && break
  sleep 0.2
done
[ -n "$pid" ] || { echo "the application did not start" >&2; cat "$work/app.log" >&2; exit 1; }

kib() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$pid/status"; }
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
# Quiet: no CPU time spent over two seconds.
settle() {
  local was now
  was=$(cpu)
  while sleep 2; now=$(cpu); [ "$now" != "$was" ]; do was=$now; done
}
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
