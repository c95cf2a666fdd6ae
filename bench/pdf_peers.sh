#!/usr/bin/env bash
# make_pdf beside img2pdf on the same 20 pages at 300 dpi, in one run, as ratios of whole
# processes. img2pdf only wraps JPEGs that exist, so it gets the JPEGs our writer makes, and our
# own JPEG encoding is reported on its own. Then the peak memory of a 100-page batch against its
# bound. Ends with one table: measure, ours, peer, ratio.
#   bench/pdf_peers.sh [build folder]      (default: target)
#   VYR_CALLGRIND=1 adds instruction counts of our writer and of img2pdf on the same JPEGs.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-target}
bin=$build/bench/pdf_bench
pages=20
[ -x "$bin" ] || { echo "no $bin: build the target pdf_bench first" >&2; exit 1; }
command -v img2pdf >/dev/null || { echo "img2pdf is missing (scripts/setup installs it)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VYR_BENCH_DIR=${VYR_BENCH_DIR:-$work/pages}

best() {  # best of three runs of a command that prints its own seconds
  local b=
  for _ in 1 2 3; do
    local t
    t=$("$@")
    if [ -z "$b" ] || awk -v a="$t" -v b="$b" 'BEGIN { exit !(a < b) }'; then b=$t; fi
  done
  echo "$b"
}
wall() {  # seconds of one run of a command
  local s e
  s=$(date +%s.%N)
  "$@" >/dev/null
  e=$(date +%s.%N)
  awk -v s="$s" -v e="$e" 'BEGIN { printf "%.4f\n", e - s }'
}

"$bin" --jpegs "$work/jpegs" "$pages"
ours=$(best "$bin" --make-pdf "$work/ours.pdf" "$pages")
encode=$(best "$bin" --encode "$pages")
write=$(best "$bin" --write "$pages")
peer=$(best wall img2pdf "$work"/jpegs/page-*.jpg -o "$work/img2pdf.pdf")
qpdf --check "$work/ours.pdf" >/dev/null

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
ours_size=$(stat -c %s "$work/ours.pdf")
peer_size=$(stat -c %s "$work/img2pdf.pdf")
ours_proc=$(best wall "$bin" --make-pdf "$work/ours2.pdf" "$pages")
rows=()
row() { rows+=("$(printf '%-52s %10s %10s %7s' "$@")"); }
# Whole processes: ours reads the decoded pages, encodes and writes them; img2pdf only wraps the
# JPEGs that exist. So the fair process ratio puts our encoding on img2pdf's side.
row "whole process, read+encode+write vs img2pdf (s)" "$ours_proc" "$peer" "$(ratio "$ours_proc" "$peer")"
row "whole process vs our encoding + img2pdf (s)" "$ours_proc" "$(awk -v a="$encode" -v b="$peer" 'BEGIN { print a + b }')" \
    "$(ratio "$ours_proc" "$(awk -v a="$encode" -v b="$peer" 'BEGIN { print a + b }')")"
# Not like for like: our writer alone, inside a process, against the whole img2pdf program.
row "our writer alone vs whole img2pdf program (s)" "$write" "$peer" "$(ratio "$write" "$peer")"
row "file size (bytes)" "$ours_size" "$peer_size" "$(ratio "$ours_size" "$peer_size")"

if [ "${VYR_CALLGRIND:-0}" = 1 ] && command -v valgrind >/dev/null; then
  count() { valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$@" >/dev/null 2>&1
            awk '/^summary:/ { print $2 }' "$work/cg.out"; }
  ours_ir=$(count "$bin" --write "$pages")
  base_ir=$(count "$bin" --encode "$pages")
  peer_ir=$(count img2pdf "$work"/jpegs/page-*.jpg -o "$work/cg.pdf")
  writer_ir=$((ours_ir - base_ir))
  row "instructions: our writer vs whole img2pdf program" "$writer_ir" "$peer_ir" "$(ratio "$writer_ir" "$peer_ir")"
fi

echo
"$bin" --peak 100 || echo "peak above its bound"
echo
printf '%s pages at 300 dpi, colour, JPEG quality 85; ratio = ours / peer\n' "$pages"
printf '%-52s %10s %10s %7s\n' measure ours peer ratio
printf '%s\n' "${rows[@]}"
