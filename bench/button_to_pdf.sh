#!/usr/bin/env bash
# From a press of the scanner's button to the PDF saved, with the window open: the desktop
# application under Xvfb on the simulated scanner, the default profile (recognition on, saved to
# ~/Documents/Scans), RUNS batches of 3 two-sided 300 dpi sheets with print on both sides, one
# process. Prints each batch's seconds and their median, and, from `perf record` on the process
# from the press to the PDF, the share of its CPU samples in the window's work: its drawing
# threads (the Qt Quick render thread, llvmpipe, the X event reader, Qt's image reader; the decoder
# of our page images shares the pool threads' name, and is left out) and the GUI thread's time in
# Qt Quick, QML, Qt Gui and the GL and X libraries. The same share over
# the save alone (from the save job's first recognition sample) follows.
# Usage: bench/button_to_pdf.sh [build folder] [runs]   (default: target 3)
# Pin it to run beside other work: taskset -c 4-7 bench/button_to_pdf.sh target
set -euo pipefail
build=$(realpath "${1:-target}")
runs=${2:-3}
cd "$(dirname "$0")/.."
command -v perf >/dev/null || { echo "perf is missing (linux-perf)" >&2; exit 1; }
[ -x "$build/app/vyr-scan" ] || { echo "no $build/app/vyr-scan: build it first" >&2; exit 1; }
. bench/app_session.sh
make_work 1-letter-front 4-upside-down
out=$work/home/Documents/Scans
start_app

# The simulator takes its commands file away at its next sensor read; a whole file, never half.
sim() {
  printf '%s\n' "$@" >"$work/commands"
  mv "$work/commands" "$work/sim/sane.d/sim.commands"
}
settle
for b in $(seq 1 "$runs"); do
  sheet="sheet front=$work/front.pnm back=$work/back.pnm"
  sim empty-feeder "$sheet" "$sheet" "$sheet"
  while [ -e "$work/sim/sane.d/sim.commands" ]; do sleep 0.05; done
  perf record -q -F 499 -p "$pid" -o "$work/perf-$b.data" >/dev/null 2>&1 &
  recorder=$!
  sleep 0.5
  t0=$(date +%s.%N)
  sim press
  until [ "$(find "$out" -name '*.pdf' 2>/dev/null | wc -l)" -ge "$b" ]; do
    sleep 0.05
    if awk -v t="$t0" -v n="$(date +%s.%N)" 'BEGIN { exit !(n - t > 300) }'; then
      echo "batch $b was not saved in 5 minutes" >&2
      kill -INT "$recorder"
      exit 1
    fi
  done
  t1=$(date +%s.%N)
  kill -INT "$recorder"
  wait "$recorder" || true
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f\n", b - a }' >"$work/seconds-$b"
  perf script -i "$work/perf-$b.data" -F comm,tid,time,ip,dso 2>/dev/null >"$work/samples-$b.txt"
  settle
done

python3 - "$work" "$runs" <<'PY'
import re, statistics, sys
work, runs = sys.argv[1], int(sys.argv[2])
# Threads that only the window has, and the libraries the GUI thread draws and lays out in.
window_threads = re.compile(r"^(QSGRenderThread|QSGRenderThrea|QSGSoftwareRend|llvmpipe-\d+|QXcbEventQueue|QQmlThread|QQuickPixmapRea)$")
window_libs = re.compile(r"libQt6(Quick|Qml|Gui|OpenGL|XcbQpa|ShaderTools|QuickShapes|QuickControls2|QuickTemplates2|QuickLayouts)|"
                         r"libGL|libGLX|libEGL|swrast|dri|libgallium|libLLVM|libxcb|libX11|libxshmfence|libglapi|libfreetype|libharfbuzz|libfontconfig")
main_comm = "vyr-scan"
seconds, shares, save_shares, threads = [], [], [], {}
for b in range(1, runs + 1):
    seconds.append(float(open(f"{work}/seconds-{b}").read()))
    rows = []
    for line in open(f"{work}/samples-{b}.txt"):
        # comm may hold spaces: "Thread (pooled)  1234 56.789 (/usr/lib/...)"
        m = re.match(r"^\s*(.*?)\s+(\d+)\s+([\d.]+):?\s+(?:[0-9a-f]+\s+)?\((.*)\)\s*$", line)
        if m:
            rows.append((m.group(1), int(m.group(2)), float(m.group(3)), m.group(4)))
    if not rows:
        continue
    main_tid = min(r[1] for r in rows)  # the first thread is the GUI thread
    def windowish(r):
        comm, tid, _, dso = r
        if window_threads.match(comm):
            return True
        return tid == main_tid and bool(window_libs.search(dso))
    # the save job runs on the application's pool; the scan's own work on "pages" may read too
    ocr = [r[2] for r in rows if r[0] == "Thread (pooled)" and "tesseract" in r[3]]
    save_from = min(ocr) if ocr else rows[0][2]
    save = [r for r in rows if r[2] >= save_from]
    shares.append(100 * sum(map(windowish, rows)) / len(rows))
    save_shares.append(100 * sum(map(windowish, save)) / max(1, len(save)))
    for r in rows:
        name = "GUI thread" if r[1] == main_tid else re.sub(r"-\d+$", "-N", r[0])
        threads[name] = threads.get(name, 0) + 1
    print(f"batch {b}: {seconds[-1]:.2f} s button to PDF; window {shares[-1]:.1f} % of samples "
          f"({len(rows)}), {save_shares[-1]:.1f} % during the save ({len(save)})")
total = sum(threads.values())
print("samples by thread, all batches:", ", ".join(
    f"{k} {100 * v / total:.1f} %" for k, v in sorted(threads.items(), key=lambda kv: -kv[1])[:10]))
print(f"median: {statistics.median(seconds):.2f} s button to PDF; window {statistics.median(shares):.1f} % "
      f"of samples, {statistics.median(save_shares):.1f} % during the save")
PY
