#!/bin/sh
# Runs our page clean-up, unpaper (default filters and deskew) and ImageMagick's "-deskew 40%" on the
# same generated frames in one run, and prints each tool's wall time, the time ratios and the skew
# error against the frames' true angle.
#
#   bench/clean_peers.sh [BUILD_DIR]      (BUILD_DIR holds bench/clean_bench; default: target)
#
# Times are whole processes (read the frame, clean it, write the page), so file handling counts
# for every tool alike; "clean ms" is our clean-up alone. Every tool runs on one core (ImageMagick
# with MAGICK_THREAD_LIMIT=1), as the clean-up runs once per page on one thread. unpaper and
# ImageMagick report their angles with their own sign conventions, so a peer's skew error takes
# the better of both signs.
set -eu

build=${1:-target}
bench=$build/bench/clean_bench
if [ ! -x "$bench" ]; then
    echo "No $bench: build it first (cmake --build $build --target clean_bench)." >&2
    exit 1
fi

if [ ! -x /usr/bin/unpaper ] || [ ! -x /usr/bin/convert-im6.q16 ]; then
    sudo=
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get install -y --no-install-recommends unpaper imagemagick
fi
# The Debian binary itself: a "convert" earlier on PATH may be something else.
magick=/usr/bin/convert-im6.q16

# Every tool runs with the same allocator setting: transparent huge pages for large buffers. On
# the virtual machines here a first touch of a 4 KiB page is dear, and page-sized images are
# touched fresh in every process. Set GLIBC_TUNABLES yourself to compare other settings.
: "${GLIBC_TUNABLES=glibc.malloc.hugetlb=1}"
export GLIBC_TUNABLES
echo "GLIBC_TUNABLES=$GLIBC_TUNABLES"

# Frames in memory where possible, so that disk speed does not decide the times.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then work=$(mktemp -d -p /dev/shm); else work=$(mktemp -d); fi
trap 'rm -rf "$work"' EXIT INT TERM
"$bench" --write-frames "$work"

now_ms() { date +%s%3N; }

printf '%-22s %9s %9s %9s %9s %8s %8s %8s %8s %8s\n' frame ours_ms clean_ms unpaper imagick "unp/ours" "im/ours" err_ours err_unp err_im
while read -r file dpi truth; do
    in=$work/$file
    ext=${file##*.}

    # ours: medians of three runs
    times=""
    cleans=""
    for run in 1 2 3; do
        t0=$(now_ms)
        out=$("$bench" --clean "$in" "$work/ours.$ext" "$dpi")
        t1=$(now_ms)
        times="$times $((t1 - t0))"
        cleans="$cleans $(echo "$out" | awk '{ print $4 }')"
    done
    ours=$(echo "$times" | tr ' ' '\n' | grep . | sort -n | sed -n 2p)
    clean_ms=$(echo "$cleans" | tr ' ' '\n' | grep . | sort -n | sed -n 2p)
    ours_angle=$(echo "$out" | awk '{ print $2 }')

    t0=$(now_ms)
    unp_log=$(unpaper --overwrite -v "$in" "$work/unpaper.$ext" 2>&1 || true)
    t1=$(now_ms)
    unp=$((t1 - t0))
    unp_angle=$(echo "$unp_log" | awk '/^rotate/ { a = $NF } END { print (a == "" ? 0 : a) }')

    t0=$(now_ms)
    im_angle=$(MAGICK_THREAD_LIMIT=1 "$magick" "$in" -deskew 40% -print '%[deskew:angle]\n' "$work/magick.$ext")
    t1=$(now_ms)
    im=$((t1 - t0))

    awk -v f="$file" -v o="$ours" -v c="$clean_ms" -v u="$unp" -v i="$im" -v t="$truth" \
        -v ao="$ours_angle" -v au="$unp_angle" -v ai="$im_angle" '
        function abs(x) { return x < 0 ? -x : x }
        function best(a, t) { return abs(a - t) < abs(a + t) ? abs(a - t) : abs(a + t) }
        BEGIN {
            printf "%-22s %9d %9.1f %9d %9d %8.1f %8.1f %8.3f %8.3f %8.3f\n",
                f, o, c, u, i, u / (o > 0 ? o : 1), i / (o > 0 ? o : 1), abs(ao - t), best(au, t), best(ai, t)
        }'
done < "$work/truth.txt"
