#!/usr/bin/env python3
# Letters of printed text for the benches: pages of seeded random words in 11 pt Times, rendered
# by Ghostscript at 300 dpi as 8-bit gray PNG files DIR/page-NN.png, with every word printed, in
# order, in DIR/truth.txt.
#   bench/letters.py DIR COUNT [--soft]      (--soft: soft glyph edges, as a scanner sees print)
import random
import subprocess
import sys

work, count = sys.argv[1], int(sys.argv[2])
soft = "--soft" in sys.argv[3:]
words = ("the quick brown fox jumps over lazy dog invoice payment total amount due date account number customer "
         "service please contact office letter regards thank you for your order delivery address reference tax "
         "receipt balance statement period monthly insurance policy premium contract agreement signature").split()
truth = []
for i in range(count):
    r = random.Random(i)
    ps = ["%!PS", "<< /PageSize [595 842] >> setpagedevice", "/Times-Roman findfont 11 scalefont setfont"]
    y = 770
    for _ in range(35):
        line = " ".join(r.choice(words) for _ in range(r.randint(7, 11)))
        truth += line.split()
        ps.append(f"72 {y} moveto ({line}) show")
        y -= 17
    ps.append("showpage")
    with open(f"{work}/letter.ps", "w") as f:
        f.write("\n".join(ps))
    subprocess.run(["gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pnggray", "-r300"]
                   + (["-dTextAlphaBits=4"] if soft else [])
                   + ["-o", f"{work}/page-{i:02}.png", f"{work}/letter.ps"], check=True)
with open(f"{work}/truth.txt", "w") as f:
    f.write("\n".join(truth))
