#!/usr/bin/env bash
# Runs a command inside a desktop session: an X display (Xvfb unless one is
# set), a D-Bus session bus and a notification service.
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
xvfb_pid=""
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 90 140); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { disp=":$n"; break; }
  done
  # Close every descriptor but the standard ones, so the server holds no lock of its caller.
  Xvfb "$disp" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&- &
  xvfb_pid=$!
  export DISPLAY="$disp"
  for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${disp#:}" ] && break; sleep 0.1; done
fi
export WEBKIT_DISABLE_DMABUF_RENDERER=1
export NO_AT_BRIDGE=1
dbus-run-session --dbus-daemon="$here/scripts/session-bus.sh" -- bash -c 'dunst >/dev/null 2>&1 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&- & d=$!; "$@"; rc=$?; kill $d 2>/dev/null; exit $rc' bash "$@"
rc=$?
if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; fi
exit $rc
