#!/usr/bin/env bash
# Runs a command inside a desktop session: an X display (Xvfb unless one is
# set), a D-Bus session bus and a notification service.
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
xvfb_pid=""
if [ -z "${DISPLAY:-}" ]; then
  # The server takes the first free display number itself and writes it when
  # it is ready to connect to. Every descriptor but the standard ones and that
  # one is closed, so the server holds no lock of its caller. Servers started
  # at the same moment can still trip over each other (the keyboard map they
  # compile into one file, a display number taken in between): one that ends
  # without a number is started again.
  number=""
  for attempt in 1 2 3 4 5; do
    fifo="$(mktemp -u)"
    mkfifo -m 600 "$fifo"
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 4>&- 5>&- 6>&- 7>&- 8>&- 9>&- &
    xvfb_pid=$!
    # On a busy machine it can take a while to be ready.
    read -r -t 120 number <"$fifo"
    rm -f "$fifo"
    [ -z "$number" ] || break
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
    xvfb_pid=""
    sleep "0.$((RANDOM % 9 + 1))"
  done
  if [ -z "$number" ]; then
    echo "with-desktop: Xvfb did not start" >&2
    exit 1
  fi
  export DISPLAY=":$number"
fi
export WEBKIT_DISABLE_DMABUF_RENDERER=1
export NO_AT_BRIDGE=1
dbus-run-session --dbus-daemon="$here/scripts/session-bus.sh" -- bash -c 'dunst >/dev/null 2>&1 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&- & d=$!; "$@"; rc=$?; kill $d 2>/dev/null; exit $rc' bash "$@"
rc=$?
if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; fi
exit $rc
