#!/bin/sh
# The installed copy as a desktop sees it: the desktop entry passes desktop-file-validate, GIO's
# list of applications (what launchers show) has it with its icon, and the program it names runs.
# Usage: installed_test.sh PREFIX   (PREFIX holds an install made by cmake --install)
set -eu
prefix=$1
entry=$prefix/share/applications/app.vyr.scan.desktop
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

report=$(desktop-file-validate "$entry" 2>&1) || { echo "desktop-file-validate: $report"; exit 1; }
[ -z "$report" ] || { echo "desktop-file-validate has remarks: $report"; exit 1; }
[ -f "$prefix/share/icons/hicolor/scalable/apps/app.vyr.scan.svg" ] || { echo "no icon"; exit 1; }

# Debian's own Python: the GObject bindings are not in other interpreters.
XDG_DATA_HOME=$prefix/share XDG_DATA_DIRS=$work/none /usr/bin/python3 - "$work" <<'PY'
import os, subprocess, sys
import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib

work = sys.argv[1]
listed = {a.get_id(): a for a in Gio.AppInfo.get_all()}
app = listed.get("app.vyr.scan.desktop")
if app is None:
    sys.exit(f"GIO's application list lacks app.vyr.scan.desktop: {sorted(listed)}")
checks = [
    (app.get_name() == "Vyr Scan", f"name {app.get_name()!r}"),
    (app.should_show(), "shown in menus"),
    (isinstance(app.get_icon(), Gio.ThemedIcon) and "app.vyr.scan" in app.get_icon().get_names(),
     f"icon {app.get_icon()}"),
]
for ok, what in checks:
    if not ok:
        sys.exit("installed entry: " + what)

# The program as the launcher would start it, in a mode that ends by itself.
ok, argv = GLib.shell_parse_argv(app.get_string("Exec"))
page = os.path.join(work, "page.pgm")
with open(page, "wb") as f:
    f.write(b"P5\n400 600\n255\n" + bytes([200]) * (400 * 600))
env = dict(os.environ, VYR_SCAN_HOME=os.path.join(work, "data"), HOME=os.path.join(work, "home"))
run = subprocess.run(argv + ["--make-batch", page], env=env, capture_output=True, text=True, timeout=120)
if run.returncode != 0:
    sys.exit(f"{argv} --make-batch: status {run.returncode}\n{run.stdout}{run.stderr}")
if not os.listdir(os.path.join(work, "data", "batches")):
    sys.exit("the installed program made no batch")
# ps and pgrep know the running program as vyr-scan, started once. A save of the batch waits
# for the batch's save lock, which this test holds, so the program is there to be looked at.
import ctypes, fcntl, select
batch = os.path.join(work, "data", "batches", sorted(os.listdir(os.path.join(work, "data", "batches")))[-1])
lock = os.path.join(batch, "save.lock")
held = os.open(lock, os.O_RDWR | os.O_CREAT, 0o600)
fcntl.flock(held, fcntl.LOCK_EX)
libc = ctypes.CDLL(None, use_errno=True)
IN_OPEN = 0x20
watch = libc.inotify_init1(os.O_CLOEXEC)
if watch < 0 or libc.inotify_add_watch(watch, lock.encode(), IN_OPEN) < 0:
    sys.exit(f"inotify: {os.strerror(ctypes.get_errno())}")
env.pop("OMP_THREAD_LIMIT", None)
started = subprocess.Popen(argv + ["--save-latest"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
if not select.select([watch], [], [], 60)[0]:
    started.kill()
    sys.exit("the installed program's save never came to the batch's save lock")
with open(f"/proc/{started.pid}/comm") as f:
    name = f.read().strip()
with open(f"/proc/{started.pid}/environ", "rb") as f:
    restarted = any(v.startswith(b"OMP_THREAD_LIMIT=") for v in f.read().split(b"\0"))
os.close(held)
started.wait(timeout=120)
if name != "vyr-scan" or restarted:
    sys.exit(f"the installed program runs as {name!r} (restarted: {restarted})")
print("installed entry valid, listed with its icon; the program it names made a batch and runs as vyr-scan")
PY
