#!/usr/bin/env bash
# "--save-latest" of a 10-page batch with text recognition, beside ocrmypdf on the same page
# images (one PDF made by img2pdf, then ocrmypdf with its defaults and --output-type pdf).
# Prints both times, their ratio and both word recalls against the rendered text.
set -euo pipefail
cd "$(dirname "$0")/.."
for tool in ocrmypdf img2pdf pdftotext gs; do
  command -v "$tool" >/dev/null || { apt-get install -y --no-install-recommends ocrmypdf img2pdf poppler-utils ghostscript >/dev/null; break; }
done
cmake -S . -B target -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build target -j "$(nproc)" --target vyr_scan >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work" <<'PY'
import random, subprocess, sys
work = sys.argv[1]
words = ("the quick brown fox jumps over lazy dog invoice payment total amount due date account number customer "
         "service please contact office letter regards thank you for your order delivery address reference tax "
         "receipt balance statement period monthly insurance policy premium contract agreement signature").split()
truth = []
for i in range(10):
    r = random.Random(i)
    ps = ["%!PS", "<< /PageSize [595 842] >> setpagedevice", "/Times-Roman findfont 11 scalefont setfont"]
    y = 770
    for _ in range(35):
        line = " ".join(r.choice(words) for _ in range(r.randint(7, 11)))
        truth += line.split()
        ps.append(f"72 {y} moveto ({line}) show")
        y -= 17
    ps.append("showpage")
    open(f"{work}/p.ps", "w").write("\n".join(ps))
    subprocess.run(["gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pnggray", "-r300",
                    "-o", f"{work}/page-{i:02}.png", f"{work}/p.ps"], check=True)
open(f"{work}/truth.txt", "w").write("\n".join(truth))
PY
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
export VYR_SCAN_HOME=$work/data HOME=$work/home
target/app/vyr-scan --make-batch "$work"/page-*.png >/dev/null
t0=$(date +%s.%N)
target/app/vyr-scan --save-latest >/dev/null
t1=$(date +%s.%N)
ours=$(echo "$t1 - $t0" | bc)
pdf=$(ls "$work"/data/batches/*/scan.pdf)
img2pdf "$work"/page-*.png -o "$work/in.pdf"
t0=$(date +%s.%N)
ocrmypdf --output-type pdf "$work/in.pdf" "$work/ocr.pdf" >/dev/null 2>&1
t1=$(date +%s.%N)
peer=$(echo "$t1 - $t0" | bc)
printf 'vyr-scan --save-latest: %.2f s, recall %s\n' "$ours" "$(recall "$pdf")"
printf 'ocrmypdf:               %.2f s, recall %s\n' "$peer" "$(recall "$work/ocr.pdf")"
printf 'time ratio ocrmypdf / vyr-scan: %.2f\n' "$(echo "$peer / $ours" | bc -l)"
