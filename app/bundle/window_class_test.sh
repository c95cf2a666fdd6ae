#!/bin/sh
# The window's X11 class is the one the desktop entry's StartupWMClass names, for the installed
# program and for the build's, so that a dock ties the window to its launcher either way.
# Usage: window_class_test.sh PREFIX PROGRAM   (PREFIX holds an install made by cmake --install)
set -eu
if [ "${1:-}" != --inside ]; then
  exec xvfb-run -a -s "-screen 0 1280x900x24" "$0" --inside "$@"
fi
shift
prefix=$1
build=$2
entry=$prefix/share/applications/app.vyr.scan.desktop
want=$(sed -n 's/^StartupWMClass=//p' "$entry")
[ -n "$want" ] || { echo "the desktop entry names no StartupWMClass"; exit 1; }
work=$(mktemp -d)
pid=
cleanup() {
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  rm -rf "$work" 2>/dev/null || true
}
trap cleanup EXIT
fail=0
classes=
for program in "$prefix/Vyr Scan.app/Contents/MacOS/Vyr Scan" "$build"; do
  mkdir -p "$work/home"
  env -u DBUS_SESSION_BUS_ADDRESS -u QT_QPA_PLATFORM VYR_SCAN_HOME="$work/data" HOME="$work/home" \
    XDG_RUNTIME_DIR="$work" QT_QPA_PLATFORMTHEME= "$program" >"$work/log" 2>&1 &
  pid=$!
  class=
  for _ in $(seq 1 150); do
    for w in $(xdotool search --name '^Vyr Scan$' 2>/dev/null || true); do
      class=$(xprop -id "$w" WM_CLASS 2>/dev/null | sed -n 's/^WM_CLASS(STRING) = //p')
      [ -n "$class" ] && break 2
    done
    sleep 0.1
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
  case "$class" in
    *", \"$want\"") echo "ok   $program: WM_CLASS $class" ;;
    *) echo "FAIL $program: WM_CLASS ${class:-none}, the entry's StartupWMClass is \"$want\""; cat "$work/log"; fail=1 ;;
  esac
  rm -rf "$work/data" "$work/home"
  classes="$classes$class
"
done
# One instance name too, whatever the program file is called.
if [ "$(printf '%s' "$classes" | sort -u | wc -l)" -ne 1 ]; then
  echo "FAIL the two programs' windows differ: $(printf '%s' "$classes" | tr '\n' ' ')"
  fail=1
fi
exit "$fail"
