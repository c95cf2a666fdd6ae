#!/usr/bin/env bash
# "--save-latest" of a 10-page batch with text recognition, beside ocrmypdf on the same page
# images (one PDF made by img2pdf, then ocrmypdf --output-type pdf), both whole programs on the
# same pinned cores: N cores for ours (one worker per core it may run on) and ocrmypdf --jobs N.
# Ends with one table: measure, ours, peer, ratio (ours / peer; below 1 is ours faster or smaller).
#   bench/save_peers.sh [N ...]      (default: 2 8; cores 0..N-1 are used)
# The machine may be shared: run it when it is quiet, or read the ratios of one run only.
set -euo pipefail
cd "$(dirname "$0")/.."
cores=("${@:-2 8}")
read -r -a cores <<<"${cores[*]}"
for tool in ocrmypdf img2pdf pdftotext gs; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/setup installs it)" >&2; exit 1; }
done
cmake -S . -B target -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build target -j4 --target vyr_scan >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bench/letters.py "$work" 10
recall() {  # recall of the truth's words in a PDF's text
  pdftotext "$1" - | python3 -c '
import sys, collections
truth = open(sys.argv[1]).read().split()
found = collections.Counter(sys.stdin.read().split())
hit = 0
for w in truth:
    if found[w] > 0: hit += 1; found[w] -= 1
print(f"{hit / len(truth):.4f}")' "$work/truth.txt"
}
wall() {  # seconds of one run of a command
  local s e
  s=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  e=$(date +%s.%N)
  awk -v s="$s" -v e="$e" 'BEGIN { printf "%.2f\n", e - s }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
export VYR_SCAN_HOME=$work/data HOME=$work/home OMP_THREAD_LIMIT=1
target/app/vyr-scan --make-batch "$work"/page-*.png >/dev/null
img2pdf "$work"/page-*.png -o "$work/in.pdf"
pdf=$(ls "$work"/data/batches/*/scan.pdf 2>/dev/null || true)

rows=()
row() { rows+=("$(printf '%-44s %10s %10s %7s' "$@")"); }
one=$(wall taskset -c 0 target/app/vyr-scan --save-latest)
pdf=$(ls "$work"/data/batches/*/scan.pdf)
row "save, 1 core (s)" "$one" "-" "-"
for n in "${cores[@]}"; do
  list=0-$((n - 1))
  ours=$(wall taskset -c "$list" target/app/vyr-scan --save-latest)
  ours_recall=$(recall "$pdf")
  ours_size=$(stat -c %s "$pdf")
  peer=$(wall taskset -c "$list" ocrmypdf --jobs "$n" --output-type pdf "$work/in.pdf" "$work/ocr-$n.pdf")
  peer_recall=$(recall "$work/ocr-$n.pdf")
  peer_size=$(stat -c %s "$work/ocr-$n.pdf")
  pages=10
  ideal=$(awk -v t="$one" -v n="$n" -v p="$pages" 'BEGIN { m = n < p ? n : p; printf "%.2f", t / m }')
  # N workers take the pages in whole rounds: ceil(pages / N) pages one after another at best.
  rounds=$(awk -v t="$one" -v n="$n" -v p="$pages" 'BEGIN { r = int((p + n - 1) / n); printf "%.2f", t * r / p }')
  row "save, $n cores (s)" "$ours" "$peer" "$(ratio "$ours" "$peer")"
  row "  word recall, $n cores" "$ours_recall" "$peer_recall" "$(ratio "$ours_recall" "$peer_recall")"
  row "  file size, $n cores (bytes)" "$ours_size" "$peer_size" "$(ratio "$ours_size" "$peer_size")"
  row "  ours against 1 core / min($n, pages) (s)" "$ours" "$ideal" "$(ratio "$ours" "$ideal")"
  row "  ours against 1 core x whole rounds (s)" "$ours" "$rounds" "$(ratio "$ours" "$rounds")"
done
echo
printf '%-44s %10s %10s %7s\n' measure ours peer ratio
printf '%s\n' "${rows[@]}"
