#!/bin/sh
# The main window's figures: callgrind instruction counts of the main thread per Progress at 10 and 500 pages and of
# the window's share of a PageSaved, with their ratios; then the worst lateness of a 16 ms timer
# while Space shows a 300 dpi colour page as scanned, over that page's decode time.
# Usage: bench/window_bench.sh [build folder]   (default: target)
set -eu
build=${1:-target}
bench="$build/bench/window_bench"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=offscreen OMP_THREAD_LIMIT=1
valgrind --tool=callgrind --instr-atstart=no --separate-threads=yes --callgrind-out-file="$work/cg.out" "$bench" counts \
  2>"$work/valgrind.log"
count() {  # the main thread's instruction total in the dump named $1
  for f in "$work"/cg.out.*-01; do
    if grep -q "^desc: Trigger: Client Request: $1\$" "$f"; then
      sed -n 's/^totals: *\([0-9]*\).*/\1/p; s/^summary: *\([0-9]*\).*/\1/p' "$f" | head -n 1
      return
    fi
  done
  echo 0
}
p10=$(count progress-10)
p500=$(count progress-500)
s10=$(count saved-10)
s500=$(count saved-500)
awk -v p10="$p10" -v p500="$p500" -v s10="$s10" -v s500="$s500" 'BEGIN {
  printf "per Progress (with its frame): 10 pages %d Ir, 500 pages %d Ir, ratio %.2f\n", p10 / 20, p500 / 20, p500 / p10
  printf "window share of a PageSaved:   10 pages %d Ir, 500 pages %d Ir, ratio %.2f\n", s10, s500, s500 / s10
}'
"$bench" lateness
