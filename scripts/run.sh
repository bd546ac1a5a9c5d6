#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds, starts the bundled devservice on
# loopback (unless a service already answers there) and runs the client.
#   scripts/run.sh [client arguments]
# KORVO_OFFER_UPDATE=VERSION starts the devservice offering that update.
# The devservice and its file store stay up after the client has quit, so
# that the client can be started again beside them (build/korvo); without a
# display the Xvfb display and session bus stay too, and the command that
# starts the client in them is printed. Ctrl-C ends them.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/scripts/folders.sh"
"$here/scripts/deps.sh"
# Only what this command runs: the client and the devservice, not the tests
# (scripts/test.sh builds those, in a folder of its own).
KORVO_BUILD_TARGETS="korvo korvo-devservice" "$here/scripts/build.sh"
build="$(korvo_run_build_dir "$here")"
pids=()
if ! curl -s -o /dev/null --max-time 2 http://127.0.0.1:29600/login; then
  # The devservice's file store: an S3-compatible server on loopback that the
  # upload addresses point at (bucket "korvo", files under $build/devservice-s3).
  trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT
  storage="http://127.0.0.1:29601/korvo"
  if ! curl -s -o /dev/null --max-time 2 http://127.0.0.1:29601/; then
    mkdir -p "$build/devservice-s3"
    "$here/tools/node_modules/.bin/s3rver" -d "$build/devservice-s3" -a 127.0.0.1 -p 29601 \
      --silent --configure-bucket korvo &
    pids+=($!)
    for _ in $(seq 50); do curl -s -o /dev/null --max-time 1 http://127.0.0.1:29601/ && break; sleep 0.2; done
  fi
  offer=()
  [ -z "${KORVO_OFFER_UPDATE:-}" ] || offer=(--offer-update "$KORVO_OFFER_UPDATE")
  "$build/tools/devservice/korvo-devservice" --storage "$storage" "${offer[@]}" &
  pids+=($!)
  sleep 0.5
elif [ -n "${KORVO_OFFER_UPDATE:-}" ]; then
  echo "A service already answers on 127.0.0.1:29600: stop it first to offer an update." >&2
  exit 1
fi
# Runs the client ($1, then its arguments), then, when this command started
# the devservice and a person is at the terminal, stays as long as the
# devservice runs and says how to start the client again. Under Xvfb it runs
# inside the desktop session, which stays as long as it does.
client_then_wait() {
  local status=0
  "$@" || status=$?
  if [ -n "${KORVO_RUN_SERVICE_PID:-}" ] && [ -t 0 ]; then
    local again="$1"
    [ -z "${KORVO_RUN_OWN_DESKTOP:-}" ] ||
      again="DISPLAY=$DISPLAY DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS $1"
    echo "The client has quit; the devservice still runs on http://127.0.0.1:29600. Start the client again with" >&2
    echo "  $again" >&2
    echo "Ctrl-C ends it." >&2
    while kill -0 "$KORVO_RUN_SERVICE_PID" 2>/dev/null; do sleep 1; done
  fi
  return "$status"
}
export -f client_then_wait
[ "${#pids[@]}" -eq 0 ] || export KORVO_RUN_SERVICE_PID="${pids[-1]}"
status=0
if [ -z "${DISPLAY:-}" ]; then
  echo "No display: running under Xvfb (nothing to see; set DISPLAY for a window)." >&2
  KORVO_RUN_OWN_DESKTOP=1 "$here/scripts/with-desktop.sh" bash -c 'client_then_wait "$@"' bash "$build/korvo" "$@" ||
    status=$?
else
  client_then_wait "$build/korvo" "$@" || status=$?
fi
exit "$status"
