#!/usr/bin/env bash
# scripts/sim as a person types it, on a copy of the built simulated scanner with no application
# running: each row an exit status, a sentence it must say, and what reaches the scanner's inbox.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${VYR_BINARY_DIR:?the build folder}
t=$(mktemp -d "${TMPDIR:-/tmp}/vyr-sim-XXXXXX")
trap 'rm -rf "$t"' EXIT
cp -r "$build/sim" "$t/sim"
mkdir -p "$t/caller/sub"
# A small gray sheet as PNM and as PNG (the samples folder holds the PNG beside the PNM).
{
  printf 'P5\n8 4\n255\n'
  head -c 32 /dev/zero | tr '\0' '\200'
} >"$t/caller/sub/page.pnm"
pnmtopng "$t/caller/sub/page.pnm" >"$t/caller/sub/page.png" 2>/dev/null
printf 'not an image' >"$t/caller/sub/notes.png"

export VYR_SCAN_SANE=$t/sim VYR_SIM_WAIT=0
inbox=$t/sim/sane.d/sim.commands
fail=0
# name | folder | expected status | a sentence of its output | a line the inbox must hold (a pattern;
# "-": no inbox) | the arguments
row() {
  local name=$1 dir=$2 want=$3 said=$4 sent=$5
  shift 5
  rm -f "$inbox"
  local status=0
  (cd "$dir" && "$here/../sim" "$@") >"$t/out" 2>&1 || status=$?
  local bad=
  [ "$status" -eq "$want" ] || bad="ended with $status, not $want"
  grep -qF -- "$said" "$t/out" || bad="${bad:+$bad; }did not say: $said"
  if [ "$sent" = - ]; then
    [ ! -e "$inbox" ] || bad="${bad:+$bad; }sent: $(cat "$inbox")"
  elif ! grep -qxE -- "$sent" "$inbox" 2>/dev/null; then
    bad="${bad:+$bad; }the inbox does not hold: $sent"
  fi
  if [ -n "$bad" ]; then
    echo "FAIL $name: $bad"
    sed 's/^/    /' "$t/out"
    fail=1
  else
    echo "ok   $name"
  fi
}
row "relative path from the caller's folder" "$t/caller" 0 "Sent to the simulated scanner" \
  "sheet front=$t/caller/sub/page.pnm" "sheet front=sub/page.pnm"
row "PNG sheet becomes a PAM copy the scanner reads" "$t/caller/sub" 0 "Sent to the simulated scanner" \
  "sheet front=$t/sim/sane.d/sheets/page\.[0-9a-f]{8}\.pam back=$t/caller/sub/page.pnm" \
  "sheet front=page.png back=page.pnm"
row "no argument presses the button" "$t/caller" 0 "Sent to the simulated scanner" "press"
row "mistyped command" "$t/caller" 1 'The simulated scanner refuses "prss": unknown command prss. Nothing was sent.' - prss
row "command split over arguments" "$t/caller" 1 'Each command is one quoted argument' - sheet front=sub/page.pnm
row "missing sheet" "$t/caller" 1 "Could not read $t/caller/nope.png: No such file or directory. Nothing was sent." - "sheet front=nope.png"
row "file that is no image" "$t/caller" 1 'refuses "sheet front=sub/notes.png"' - "sheet front=sub/notes.png"
row "--help lists the commands" "$t/caller" 0 "sheet front=IMG [back=IMG]" - --help
exit "$fail"
