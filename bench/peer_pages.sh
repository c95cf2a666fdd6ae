# Sourced by the benches that set --make-batch against unpaper, with the build folder as $1 and an
# older vyr-scan program as $2 (both optional). Sets `program`, `bench` (clean_bench), `before` and
# this run's folder `work` (in memory where it can be, removed at exit; the program's folder is in
# it). make_peer_pages writes the five pages of each kind and names them in `frames` and `letters`:
# the generated colour A4 frame (dense print of no letters, which the upright guess reads both
# ways), and letters of printed text 0.8 degrees askew on a dark scanner background, in colour.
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

make_peer_pages() {
    "$bench" --write-frames "$work" >/dev/null
    frames=""
    for i in 1 2 3 4 5; do
        # As a scanner's PNG; each page its own file.
        convert "$work/a4_300_color.ppm" "$work/page$i.png"
        frames="$frames $work/page$i.png"
    done
    mkdir -p "$work/sheets"
    "$(dirname "$0")/letters.py" "$work/sheets" 5 --soft
    letters=""
    for i in 1 2 3 4 5; do
        convert "$work/sheets/page-0$((i - 1)).png" -fill 'gray(238)' -opaque white -background 'gray(25)' \
            -rotate 0.8 -gravity center -extent 2640x3700 +repage -type TrueColor "PNG24:$work/letter$i.png"
        letters="$letters $work/letter$i.png"
    done
}
