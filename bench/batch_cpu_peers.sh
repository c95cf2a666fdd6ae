#!/bin/sh
# CPU time (user + system, the process and its threads) per page of `vyr-scan --make-batch` with the
# upright guess on, against unpaper on the same five 300 dpi pages: once for the generated colour
# frame (dense print of no letters, which the upright guess reads both ways) and once for letters of
# printed text askew on a dark background (goal: at least 6 times less CPU a page than unpaper).
#
#   bench/batch_cpu_peers.sh [BUILD_DIR] [BEFORE]
#       BUILD_DIR holds app/vyr-scan and bench/clean_bench (default: target); BEFORE is another
#       vyr-scan program measured beside it (default: none).
set -eu

build=${1:-target}
before=${2:-}
program=$build/app/vyr-scan
bench=$build/bench/clean_bench
for f in "$program" "$bench"; do
    [ -x "$f" ] || { echo "No $f: build it first." >&2; exit 1; }
done
command -v unpaper >/dev/null || { echo "unpaper is needed (scripts/setup)." >&2; exit 1; }

if [ -d /dev/shm ] && [ -w /dev/shm ]; then work=$(mktemp -d -p /dev/shm); else work=$(mktemp -d); fi
trap 'rm -rf "$work"' EXIT INT TERM
export VYR_SCAN_HOME="$work/home"
mkdir -p "$VYR_SCAN_HOME"
cat >"$VYR_SCAN_HOME/config.json" <<JSON
{"current": "default", "profiles": [{"id": "default", "name": "Documents", "ocr": true,
 "cleanup": {"straighten": true, "upright": true, "whiten": true},
 "destinations": [{"kind": "folder", "path": "$work/out"}]}]}
JSON

"$bench" --write-frames "$work" >/dev/null
frames=""
for i in 1 2 3 4 5; do
    convert "$work/a4_300_color.ppm" "$work/page$i.png"
    frames="$frames $work/page$i.png"
done
mkdir -p "$work/sheets"
"$(dirname "$0")/letters.py" "$work/sheets" 5 --soft
letters=""
for i in 1 2 3 4 5; do
    convert "$work/sheets/page-0$((i - 1)).png" -fill 'gray(238)' -opaque white -background 'gray(25)' -rotate 0.8 \
        -gravity center -extent 2640x3700 +repage -type TrueColor "PNG24:$work/letter$i.png"
    letters="$letters $work/letter$i.png"
done

# The median CPU time of five runs of each command, per page, and unpaper's over each.
python3 - "$work" "$program" "$before" "$frames" "$letters" <<'PY'
import os, resource, shutil, statistics, subprocess, sys
work, program, before, frames, letters = sys.argv[1:6]

def cpu(args, runs=5):
    times = []
    for _ in range(runs + 1):
        shutil.rmtree(os.path.join(work, "home", "batches"), ignore_errors=True)
        t0 = resource.getrusage(resource.RUSAGE_CHILDREN)
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        t1 = resource.getrusage(resource.RUSAGE_CHILDREN)
        times.append(t1.ru_utime - t0.ru_utime + t1.ru_stime - t0.ru_stime)
    return statistics.median(times[1:])  # the first warms the file cache

for name, pages in (("frames", frames.split()), ("letters", letters.split())):
    script = os.path.join(work, f"unpaper-{name}.sh")
    with open(script, "w") as f:
        f.write("#!/bin/sh\n" + "".join(f"unpaper --overwrite -q {p} {p}.unpaper.png\n" for p in pages))
    os.chmod(script, 0o755)
    rows = [("vyr-scan", [program, "--make-batch", *pages])]
    if before:
        rows.append(("before", [before, "--make-batch", *pages]))
    rows.append(("unpaper", [script]))
    got = {label: cpu(args) / len(pages) for label, args in rows}
    print(f"-- {name}: CPU a page, median of 5 runs of {len(pages)} pages")
    for label, t in got.items():
        extra = "" if label == "unpaper" else f"; unpaper {got['unpaper'] / t:.1f}x"
        print(f"{label:10} {t:.3f} s{extra}")
PY
