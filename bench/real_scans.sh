#!/bin/sh
# The real receipt scans through the whole road: a batch made from each scan, saved as a PDF with
# recognition and the upright guess on, and the PDF's text layer measured against the scan's
# reference text (word recall: the share of reference words found, each found word once).
# Usage: bench/real_scans.sh [program] [scans folder] [previews folder]
# WHITEN=false runs the same road with whitening off; KEEP=DIR keeps each scan's data folder there.
# The last column is Tesseract alone on the scan as it came (English, its own page layout), the
# reading the clean-up must not fall below; TESSERACT=false leaves it out.
set -eu
prog=${1:-target/app/vyr-scan}
scans=${2:-../shared/testdata/receipts}
previews=${3:-}
whiten=${WHITEN:-true}
alone=${TESSERACT:-true}
if [ -n "${KEEP:-}" ]; then
    work=$KEEP
    mkdir -p "$work"
else
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
for jpg in "$scans"/*.jpg; do
    name=$(basename "$jpg" .jpg)
    home="$work/$name"
    rm -rf "$home"
    mkdir -p "$home/out"
    cat >"$home/config.json" <<JSON
{"current": "default", "profiles": [{"id": "default", "name": "Documents", "ocr": true,
 "cleanup": {"straighten": true, "upright": true, "whiten": $whiten},
 "destinations": [{"kind": "folder", "path": "$home/out"}]}]}
JSON
    VYR_SCAN_HOME="$home" OMP_THREAD_LIMIT=1 "$prog" --make-batch "$jpg" >"$home/make.log" 2>&1
    VYR_SCAN_HOME="$home" OMP_THREAD_LIMIT=1 "$prog" --save-latest >"$home/save.log" 2>&1
    pdf=$(find "$home/out" -name '*.pdf' | head -n 1)
    pdftotext "$pdf" "$home/text.txt"
    steps=$(python3 -c "import json,glob,sys; b=json.load(open(glob.glob('$home/batches/*/state.json')[0])); print('; '.join(', '.join(p.get('steps', [])) + ' turns ' + str(p.get('turns', 0)) for p in b['pages']))" 2>/dev/null || echo "?")
    if [ "$alone" = true ]; then
        OMP_THREAD_LIMIT=1 tesseract "$jpg" - -l eng >"$home/alone.txt" 2>/dev/null || : >"$home/alone.txt"
    fi
    python3 - "$scans/$name.txt" "$name" "$steps" "$home/text.txt" "$home/alone.txt" <<'PY'
import os, sys, collections
ref = open(sys.argv[1], encoding="utf-8").read().split()
def recall(path):
    got = collections.Counter(open(path, encoding="utf-8").read().split())
    hit = 0
    for w in ref:
        if got[w] > 0:
            got[w] -= 1
            hit += 1
    return f"{hit / max(len(ref), 1):.2f}"
alone = recall(sys.argv[5]) if os.path.exists(sys.argv[5]) else "-"
print(f"{sys.argv[2]:<30} recall {recall(sys.argv[4])}  tesseract {alone}  ({sys.argv[3]})")
PY
    if [ -n "$previews" ]; then
        mkdir -p "$previews"
        pdftoppm -r 30 -png -singlefile "$pdf" "$previews/$name"
    fi
done
