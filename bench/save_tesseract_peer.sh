#!/usr/bin/env bash
# "--save-latest" of an 8-page batch with text recognition beside Tesseract alone on the same 8
# page images (one `tesseract IMAGE OUT pdf` a page, 8 at once), whole processes on the same
# cores, taken in turn by hyperfine; prints the medians and their ratio (goal: ours at most 1.1x).
#   bench/save_tesseract_peer.sh [BUILD_DIR] [RUNS]      (default: target 5)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-target}
runs=${2:-5}
program=$build/app/vyr-scan
[ -x "$program" ] || { echo "No $program: build it first." >&2; exit 1; }
for tool in tesseract gs hyperfine python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/setup installs it)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bench/letters.py "$work" 8
export VYR_SCAN_HOME=$work/data HOME=$work/home OMP_THREAD_LIMIT=1
"$program" --make-batch "$work"/page-*.png >/dev/null
cores=$(getconf _NPROCESSORS_ONLN)
[ "$cores" -ge 8 ] || echo "(only $cores cores here: both sides share them)"
peer="ls $work/page-*.png | xargs -P 8 -I{} tesseract {} {}.out pdf"
hyperfine --style basic --runs "$runs" --warmup 1 --export-json "$work/times.json" \
  -n ours "$program --save-latest" -n tesseract "$peer" >/dev/null
python3 - "$work/times.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
ours, peer = r["ours"]["median"], r["tesseract"]["median"]
print(f"{'measure':28} {'ours':>8} {'tesseract':>10} {'ratio':>6}")
print(f"{'save of 8 pages (s, median)':28} {ours:8.2f} {peer:10.2f} {ours / peer:6.2f}")
PY
