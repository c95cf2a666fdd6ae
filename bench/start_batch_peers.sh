#!/bin/sh
# Side by side in one run, whole processes timed by farm-bench (medians):
#   1. start to first work: `vyr-scan --read` of a missing file (goal 0.1 s), against an older
#      build given as BEFORE;
#   2. the clean-up of one 300 dpi page in-process (clean_bench, goal 0.15 s);
#   3. `vyr-scan --make-batch` of 5 PNG pages of 300 dpi against unpaper on the same 5 pages
#      (goal 0.35 s a page, at least 15 times faster than unpaper).
#
#   bench/start_batch_peers.sh [BUILD_DIR] [BEFORE]
#       BUILD_DIR holds app/vyr-scan and bench/clean_bench (default: target); BEFORE is another
#       vyr-scan program to compare the start with (default: none).
set -eu

build=${1:-target}
before=${2:-}
program=$build/app/vyr-scan
bench=$build/bench/clean_bench
for f in "$program" "$bench"; do
    [ -x "$f" ] || { echo "No $f: build it first." >&2; exit 1; }
done
command -v farm-bench >/dev/null || { echo "farm-bench is needed." >&2; exit 1; }
command -v unpaper >/dev/null || { echo "unpaper is needed (scripts/setup)." >&2; exit 1; }

if [ -d /dev/shm ] && [ -w /dev/shm ]; then work=$(mktemp -d -p /dev/shm); else work=$(mktemp -d); fi
trap 'rm -rf "$work"' EXIT INT TERM
export VYR_SCAN_HOME="$work/home"
mkdir -p "$VYR_SCAN_HOME"

echo "== start to first work: --read of a missing file"
if [ -n "$before" ]; then
    farm-bench -n 20 --warmup 2 --vs "$before --read $work/missing.png" -- "$program" --read "$work/missing.png"
else
    farm-bench -n 20 --warmup 2 -- "$program" --read "$work/missing.png"
fi

echo "== the clean-up of one 300 dpi page, in-process"
"$bench" --benchmark_filter='clean/a4_300_' --benchmark_report_aggregates_only=true 2>/dev/null | grep -E 'median|Benchmark'

echo "== --make-batch of 5 PNG pages of 300 dpi against unpaper on the same pages"
"$bench" --write-frames "$work" >/dev/null
pages=""
for i in 1 2 3 4 5; do
    # The colour A4 frame, as a scanner's PNG; each page its own file.
    convert "$work/a4_300_color.ppm" "$work/page$i.png"
    pages="$pages $work/page$i.png"
done
unpaper_all=$work/unpaper.sh
{
    echo "#!/bin/sh"
    for i in 1 2 3 4 5; do echo "unpaper --overwrite -q $work/page$i.png $work/unpaper$i.png"; done
} >"$unpaper_all"
chmod +x "$unpaper_all"
# shellcheck disable=SC2086
farm-bench -n 5 --timeout 600 --vs "$unpaper_all" -- "$program" --make-batch $pages
echo "(per page: the median above divided by 5)"
