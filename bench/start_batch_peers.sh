#!/bin/sh
# Side by side in one run, whole processes timed in turn by hyperfine (medians):
#   1. start to first work: `vyr-scan --read` of a missing file (goal 0.1 s), against an older
#      build given as BEFORE;
#   2. the clean-up of one 300 dpi page in-process (clean_bench, goal 0.15 s);
#   3. `vyr-scan --make-batch` of 5 PNG pages of 300 dpi against unpaper on the same 5 pages, once
#      for the generated frame and once for letters of printed text
#      (goal 0.35 s a page, at least 15 times faster than unpaper).
#
#   bench/start_batch_peers.sh [BUILD_DIR] [BEFORE]
#       BUILD_DIR holds app/vyr-scan and bench/clean_bench (default: target); BEFORE is another
#       vyr-scan program to compare the start with (default: none).
set -eu

. "$(dirname "$0")/peer_pages.sh"
command -v hyperfine >/dev/null || { echo "hyperfine is needed (scripts/setup)." >&2; exit 1; }

# timed PER [hyperfine options]: the median of each command (and per PER items when PER > 1),
# and how many times the first each other one took.
timed() {
    per=$1
    shift
    hyperfine --style none --export-json "$work/times.json" "$@" >/dev/null
    python3 - "$work/times.json" "$per" <<'PY'
import json, sys
rows = json.load(open(sys.argv[1]))["results"]
per = int(sys.argv[2])
first = rows[0]["median"]
for r in rows:
    line = f"{r['command']:10} median {r['median']:.3f} s (min {r['min']:.3f}, max {r['max']:.3f})"
    if per > 1:
        line += f", {r['median'] / per:.3f} s per item"
    if r is not rows[0]:
        line += f"; {r['median'] / first:.1f}x the first"
    print(line)
PY
}

echo "== start to first work: --read of a missing file"
# Both commands fail on purpose (no such file): -i takes their exit status as it comes.
if [ -n "$before" ]; then
    timed 1 -N -i --runs 20 --warmup 2 -n now "$program --read $work/missing.png" -n before "$before --read $work/missing.png"
else
    timed 1 -N -i --runs 20 --warmup 2 -n now "$program --read $work/missing.png"
fi

echo "== the clean-up of one 300 dpi page, in-process"
"$bench" --benchmark_filter='clean/a4_300_' --benchmark_report_aggregates_only=true 2>/dev/null | grep -E 'median|Benchmark'

# batch_against_unpaper NAME FILE...: --make-batch of the files beside unpaper on each of them.
batch_against_unpaper() {
    name=$1
    shift
    script=$work/unpaper-$name.sh
    {
        echo "#!/bin/sh"
        for f in "$@"; do echo "unpaper --overwrite -q $f $f.unpaper.png"; done
    } >"$script"
    chmod +x "$script"
    # Each run's batch goes before the next: on /dev/shm they would fill the memory.
    timed $# -N --runs 5 --warmup 1 --prepare "rm -rf $VYR_SCAN_HOME/batches" \
        -n vyr-scan "$program --make-batch $*" -n unpaper "$script"
}

echo "== --make-batch of 5 PNG pages of 300 dpi against unpaper on the same pages"
make_peer_pages
echo "-- the generated colour A4 frame: dense print of no letters (the upright guess reads it both ways)"
# shellcheck disable=SC2086
batch_against_unpaper frames $frames
echo "-- letters of printed text, 0.8 degrees askew on a dark scanner background, in colour"
# shellcheck disable=SC2086
batch_against_unpaper letters $letters
