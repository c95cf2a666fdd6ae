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

. "$(dirname "$0")/peer_pages.sh"
cat >"$VYR_SCAN_HOME/config.json" <<JSON
{"current": "default", "profiles": [{"id": "default", "name": "Documents", "ocr": true,
 "cleanup": {"straighten": true, "upright": true, "whiten": true},
 "destinations": [{"kind": "folder", "path": "$work/out"}]}]}
JSON

make_peer_pages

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
