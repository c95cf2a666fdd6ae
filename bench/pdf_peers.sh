#!/usr/bin/env bash
# make_pdf beside img2pdf on the same 20 pages at 300 dpi, in one run, as ratios.
# img2pdf only wraps JPEGs that exist, so it gets the JPEGs our writer makes, and our own JPEG
# encoding is reported on its own. Then the peak memory of a 100-page batch against its bound.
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

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", a / b }'; }
printf '%s pages at 300 dpi, colour, JPEG quality 85\n' "$pages"
printf '  make_pdf (read, encode, write)     %8.3f s   file %s bytes\n' "$ours" "$(stat -c %s "$work/ours.pdf")"
printf '  our JPEG encoding alone            %8.3f s\n' "$encode"
printf '  our writer on encoded pages        %8.3f s\n' "$write"
printf '  img2pdf on the same JPEGs          %8.3f s   file %s bytes\n' "$peer" "$(stat -c %s "$work/img2pdf.pdf")"
printf '  ratio writer / img2pdf             %8s\n' "$(ratio "$write" "$peer")"
printf '  ratio make_pdf / (encoding + img2pdf) %5s\n' "$(ratio "$ours" "$(awk -v a="$encode" -v b="$peer" 'BEGIN { print a + b }')")"

if [ "${VYR_CALLGRIND:-0}" = 1 ] && command -v valgrind >/dev/null; then
  count() { valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$@" >/dev/null 2>&1
            awk '/^summary:/ { print $2 }' "$work/cg.out"; }
  ours_ir=$(count "$bin" --write "$pages")
  base_ir=$(count "$bin" --encode "$pages")
  peer_ir=$(count img2pdf "$work"/jpegs/page-*.jpg -o "$work/cg.pdf")
  writer_ir=$((ours_ir - base_ir))
  printf '  instructions: writer %s, img2pdf %s, ratio %s\n' "$writer_ir" "$peer_ir" "$(ratio "$writer_ir" "$peer_ir")"
fi

echo
"$bin" --peak 100
