#!/usr/bin/env bash
# scripts/install --remove as a person types it, over installs laid out by hand (an install
# itself needs the whole build): each row an exit status and a sentence it must say.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
t=$(mktemp -d "${TMPDIR:-/tmp}/vyr-install-XXXXXX")
trap 'rm -rf "$t"' EXIT
export HOME=$t/home XDG_STATE_HOME=$t/home/.local/state
unset VYR_SCAN_HOME XDG_DATA_HOME
mkdir -p "$HOME" "$t/caller"
installs=$XDG_STATE_HOME/vyr-scan/installed
# What scripts/install PREFIX leaves, and its note of where it went.
lay_out() {
  mkdir -p "$1/Vyr Scan.app/Contents/MacOS" "$1/share/applications" "$1/share/icons/hicolor/scalable/apps"
  : >"$1/Vyr Scan.app/Contents/MacOS/Vyr Scan"
  : >"$1/share/applications/app.vyr.scan.desktop"
  : >"$1/share/icons/hicolor/scalable/apps/app.vyr.scan.svg"
  mkdir -p "$(dirname "$installs")"
  echo "$1" >>"$installs"
}
fail=0
# name | expected status | a sentence of its output | the arguments
row() {
  local name=$1 want=$2 said=$3
  shift 3
  local status=0
  (cd "$t/caller" && "$here/../install" "$@") >"$t/out" 2>&1 || status=$?
  local bad=
  [ "$status" -eq "$want" ] || bad="ended with $status, not $want"
  grep -qF -- "$said" "$t/out" || bad="${bad:+$bad; }did not say: $said"
  if [ -n "$bad" ]; then
    echo "FAIL $name: $bad"
    sed 's/^/    /' "$t/out"
    fail=1
  fi
}
gone() {
  if [ -e "$1/Vyr Scan.app" ] || [ -e "$1/share/applications/app.vyr.scan.desktop" ]; then
    echo "FAIL $2: $1 still holds the program"
    fail=1
  fi
}

row "nothing anywhere" 1 "Vyr Scan is not installed in $HOME/.local: there was nothing to remove." --remove
lay_out "$t/own"
row "installed elsewhere" 1 "It is installed in $t/own: remove it with scripts/install --remove \"$t/own\"" --remove
row "that folder" 0 "  Vyr Scan.app" --remove "$t/own"
grep -qF "share/applications/app.vyr.scan.desktop" "$t/out" || { echo "FAIL that folder: entry not named"; fail=1; }
gone "$t/own" "that folder"
row "the same again" 1 "Vyr Scan is not installed in $t/own: there was nothing to remove." --remove "$t/own"
row "no longer named" 1 "there was nothing to remove." --remove
if grep -q "It is installed" "$t/out"; then echo "FAIL no longer named: $(cat "$t/out")"; fail=1; fi
# A folder given relative to where the caller stands, with completion's "/".
lay_out "$t/caller/rel"
row "relative folder" 0 "Removed from $t/caller/rel:" --remove rel/
gone "$t/caller/rel" "relative folder"
lay_out "$HOME/.local"
row "the default" 0 "The scans and settings in $HOME/.local/share/vyr-scan stay." --remove
gone "$HOME/.local" "the default"
exit $fail
