# Sourced by the benches that drive the desktop application, from the project's folder, with
# `build` set. make_work makes this run's folder `work` (removed at exit, with the program): the
# two sample sides named as PNM, a copy of the simulator's configuration and the program's folders,
# named in its environment. start_app starts the program under Xvfb and sets `pid`; settle waits
# until it has spent no CPU time for two seconds.
make_work() {
  work=$(mktemp -d)
  pid=
  trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
  scripts/samples "$work/samples" >/dev/null
  pngtopnm "$work/samples/$1.png" >"$work/front.pnm"
  pngtopnm "$work/samples/$2.png" >"$work/back.pnm"
  cp -r "$build/sim" "$work/sim"
  mkdir -p "$work/data" "$work/home"
  export VYR_SCAN_HOME=$work/data HOME=$work/home XDG_STATE_HOME=$work/home/state VYR_SCAN_SANE=$work/sim
}
start_app() {
  xvfb-run -a -s "-screen 0 1280x800x24" "$build/app/vyr-scan" >"$work/app.log" 2>&1 &
  for _ in $(seq 1 100); do
    for p in $(pgrep -x vyr-scan || true); do
      grep -qz "^VYR_SCAN_HOME=$VYR_SCAN_HOME\$" "/proc/$p/environ" 2>/dev/null && pid=$p
    done
    [ -n "$pid" ] && break
    sleep 0.2
  done
  [ -n "$pid" ] || { echo "the application did not start" >&2; cat "$work/app.log" >&2; exit 1; }
}
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
settle() {
  local was now
  was=$(cpu)
  while sleep 2; now=$(cpu); [ "$now" != "$was" ]; do was=$now; done
}
