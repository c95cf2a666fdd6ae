#!/usr/bin/env bash
# scripts/setup while another package manager holds the package lock, in an apt root of its own:
# it says that it waits, waits, and goes on once the lock is free (here to apt's own answer for a
# package no list names).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "setup's lock wait: needs root (apt takes its locks only as root); skipped"
  exit 77
fi
t=$(mktemp -d "${TMPDIR:-/tmp}/vyr-setup-XXXXXX")
holder=
cleanup() {
  [ -z "$holder" ] || kill "$holder" 2>/dev/null || true
  rm -rf "$t"
}
trap cleanup EXIT
mkdir -p "$t/lists/partial" "$t/dpkg" "$t/cache/archives/partial" "$t/etc/sources.list.d" \
  "$t/etc/preferences.d" "$t/etc/apt.conf.d"
touch "$t/dpkg/status" "$t/etc/sources.list"
cat >"$t/apt.conf" <<CONF
Dir::State "$t";
Dir::State::Lists "$t/lists";
Dir::State::status "$t/dpkg/status";
Dir::Cache "$t/cache";
Dir::Etc::sourcelist "$t/etc/sources.list";
Dir::Etc::sourceparts "$t/etc/sources.list.d";
Dir::Etc::parts "$t/etc/apt.conf.d";
Dir::Etc::preferencesparts "$t/etc/preferences.d";
CONF
# The other package manager: holds both locks (apt's own kind, fcntl) until told to stop.
python3 - "$t" <<'PY' &
import fcntl, os, sys, time
t = sys.argv[1]
fds = [os.open(os.path.join(t, p), os.O_RDWR | os.O_CREAT) for p in ("lists/lock", "dpkg/lock-frontend")]
for fd in fds:
    fcntl.lockf(fd, fcntl.LOCK_EX)
open(os.path.join(t, "held"), "w").close()
while not os.path.exists(os.path.join(t, "release")):
    time.sleep(0.02)
PY
holder=$!
until [ -e "$t/held" ]; do sleep 0.02; done

status=0
APT_CONFIG=$t/apt.conf VYR_SETUP_PACKAGES=vyr-no-such-package VYR_SETUP_LOCK_POLL=0.05 \
  "$here/../setup" >"$t/out" 2>&1 &
setup=$!
for _ in $(seq 1 500); do
  grep -q 'Waiting for the package lock' "$t/out" && break
  sleep 0.02
done
touch "$t/release"
wait "$setup" || status=$?
wait "$holder" || true
holder=

fail=0
check() {
  if ! grep -q -- "$1" "$t/out"; then
    echo "FAIL: setup did not say: $1"
    fail=1
  fi
}
check "Waiting for the package lock: another package manager is at work (it is held by process"
check "Unable to locate package vyr-no-such-package"
if [ "$(grep -c 'Waiting for the package lock' "$t/out")" -gt 1 ]; then
  echo "FAIL: setup said more than once that it waits"
  fail=1
fi
if [ "$status" -ne 100 ]; then
  echo "FAIL: setup ended with $status, not apt's 100 for an unknown package"
  fail=1
fi
if [ "$fail" = 1 ]; then
  echo "--- setup's output"
  cat "$t/out"
  exit 1
fi
echo "setup waited for the held package lock and went on once it was free"
