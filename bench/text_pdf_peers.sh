#!/usr/bin/env bash
# Our searchable PDF beside ocrmypdf's, made from the same scans in one run: generated text pages
# (the sample letter, a page in small type, a till receipt, the receipt slightly turned on a light
# background that a lamp leaves darker at the sides) as scanner frames with blur and noise,
# a bilevel scan of a printed page, and a page with a gray photo. Per page: the bytes of each
# one-page file and the word recall of its text layer against the words printed (for the receipt
# also the recall of the words that hold a digit). Ends with one table.
#   bench/text_pdf_peers.sh [build folder]      (default: target; needs its app/vyr-scan)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-target}
bin=$build/app/vyr-scan
[ -x "$bin" ] || { echo "no $bin: build the target vyr_scan first" >&2; exit 1; }
command -v ocrmypdf >/dev/null || { echo "ocrmypdf is missing (scripts/setup installs it)" >&2; exit 1; }
magick=/usr/bin/convert-im6.q16
[ -x "$magick" ] || { echo "ImageMagick is missing (apt-get install imagemagick)" >&2; exit 1; }
export QT_QPA_PLATFORM=offscreen OMP_THREAD_LIMIT=1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The pages as PostScript, from the sample sheets' own drawing code, and the words each one prints.
python3 - "$work" <<'EOF'
import importlib.machinery, importlib.util, os, random, subprocess, sys
loader = importlib.machinery.SourceFileLoader("samples", "scripts/samples")
samples = importlib.util.module_from_spec(importlib.util.spec_from_loader("samples", loader))
loader.exec_module(samples)
out = sys.argv[1]

def small_body(sw, sh):
    lines = ["/Helvetica findfont 8 scalefont setfont"]
    y = sh - 70
    for line in samples.text_lines(5, 60, 9, 13):
        lines.append(f"50 {y:.2f} moveto ({line}) show")
        y -= 11
    return "\n".join(lines)

def photo_body(sw, sh):
    # A gray photo: rings of gray in 2 mm steps, 70 mm square, above a few lines of text.
    cells = []
    for i in range(35):
        for j in range(35):
            g = 0.35 + 0.3 * (((i - 17) ** 2 + (j - 12) ** 2) % 11) / 10
            cells.append(f"{g:.3f} setgray {60 + i * 5.67:.2f} {sh - 280 + j * 5.67:.2f} 5.7 5.7 rectfill")
    return "\n".join(cells) + "\n0.08 setgray\n" + samples.letter_body(4)(sw, sh - 240)

def light_frame(ps):
    # The dark background becomes 0.75 gray falling off by 8 % towards the sides, in 2 mm strips.
    lines = ps.split("\n")
    fw, fh = 216 * samples.MM, 240 * samples.MM
    strips = []
    for i in range(108):
        u = (i + 0.5) / 108 * 2 - 1
        strips.append(f"{0.75 * (1 - 0.08 * u * u):.4f} setgray {i * fw / 108:.2f} 0 {fw / 108 + 0.1:.2f} {fh:.2f} rectfill")
    lines[2] = "\n".join(strips)
    return "\n".join(lines)

pages = {
    "letter": (samples.frame(210, 297, 0.8, samples.letter_body(1)), "gray"),
    "small-type": (samples.frame(210, 297, -0.6, small_body), "gray"),
    "receipt": (samples.frame(80, 200, 1.5, samples.receipt_body), "gray"),
    "receipt-light": (light_frame(samples.frame(80, 200, -0.7, samples.receipt_body)), "gray"),
    "photo": (samples.frame(210, 297, 0.4, photo_body), "gray"),
    # A bilevel scan: the printed sheet alone, thresholded by the scanner.
    "bilevel": ("%!PS\n<< /PageSize [595.28 841.89] >> setpagedevice\n0.08 setgray\n"
                + samples.letter_body(3)(595.28, 841.89) + "\nshowpage", "mono"),
}
for name, (ps, kind) in pages.items():
    src = os.path.join(out, name + ".ps")
    with open(src, "w") as f:
        f.write(ps)
    device = ["-sDEVICE=pngmono"] if kind == "mono" else ["-sDEVICE=pnggray", "-dTextAlphaBits=4",
                                                           "-dGraphicsAlphaBits=4"]
    subprocess.run(["gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-r300", *device, "-o",
                    os.path.join(out, name + ".raw.png"), src], check=True)
    subprocess.run(["gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=txtwrite", "-o",
                    os.path.join(out, name + ".truth"), src], check=True)
    print(name, kind)
EOF

# A scanner's optics and sensor: a little blur and noise on the gray pages; the bilevel page as is.
for raw in "$work"/*.raw.png; do
  name=$(basename "$raw" .raw.png)
  if [ "$name" = bilevel ]; then
    cp "$raw" "$work/$name.png"
  elif [ "$name" = receipt-light ]; then
    # A quiet sensor: noise would hide the shading from the paper finding.
    "$magick" -seed 1 "$raw" -blur 0x0.7 -attenuate 0.1 +noise Gaussian -depth 8 "$work/$name.png"
  else
    "$magick" -seed 1 "$raw" -blur 0x0.7 -attenuate 0.4 +noise Gaussian -depth 8 "$work/$name.png"
  fi
done

recall() {  # recall TRUTH PDF [digits]
  pdftotext "$2" "$2.txt"
  python3 - "$1" "$2.txt" "${3:-}" <<'EOF'
import collections, re, sys
def words(path, digits):
    ws = re.findall(r"[a-z0-9.]+", open(path, errors="replace").read().lower())
    ws = [w.strip(".") for w in ws if w.strip(".")]
    return collections.Counter(w for w in ws if not digits or re.search(r"\d", w))
digits = sys.argv[3] == "digits"
truth, got = words(sys.argv[1], digits), words(sys.argv[2], digits)
print(f"{sum(min(n, got[w]) for w, n in truth.items()) / max(sum(truth.values()), 1):.3f}")
EOF
}

rows=()
for name in letter small-type receipt receipt-light bilevel photo; do
  in=$work/$name.png
  home=$work/home-$name
  VYR_SCAN_HOME=$home/data HOME=$home "$bin" --make-batch "$in" >/dev/null
  VYR_SCAN_HOME=$home/data HOME=$home "$bin" --save-latest >/dev/null
  ours=$(find "$home/Documents" -name '*.pdf' | head -1)
  ocrmypdf -q --image-dpi 300 --output-type pdf --rotate-pages "$in" "$work/$name-ocrmypdf.pdf"
  peer=$work/$name-ocrmypdf.pdf
  qpdf --check "$ours" >/dev/null
  ob=$(stat -c %s "$ours")
  pb=$(stat -c %s "$peer")
  images=$(pdfimages -list "$ours" | awk 'NR > 2 { printf "%s%s-bit %s", sep, $8, $9; sep = ", " }')
  row=$(printf '%-14s %9s %9s %6s %8s %8s' "$name" "$ob" "$pb" "$(awk -v a="$ob" -v b="$pb" 'BEGIN { printf "%.2f", a / b }')" \
        "$(recall "$work/$name.truth" "$ours")" "$(recall "$work/$name.truth" "$peer")")
  if [ "${name%-light}" = receipt ]; then
    row+=$(printf '   digits: ours %s, ocrmypdf %s' "$(recall "$work/$name.truth" "$ours" digits)" \
           "$(recall "$work/$name.truth" "$peer" digits)")
  fi
  rows+=("$row   ($images)")
done

echo "one page a file, 300 dpi; ratio = our bytes / ocrmypdf's; recall = words of the page found in the text layer"
printf '%-14s %9s %9s %6s %8s %8s\n' page ours ocrmypdf ratio "rec ours" "rec peer"
printf '%s\n' "${rows[@]}"
