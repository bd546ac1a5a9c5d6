#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds, starts the bundled devservice on
# loopback (unless a service already answers there) and runs the client.
#   scripts/run.sh [client arguments]
# KORVO_OFFER_UPDATE=VERSION starts the devservice offering that update.
# The devservice and its file store stay up after the client has quit, so
# that the client can be started again beside them (build/korvo); Ctrl-C
# ends them.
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
status=0
if [ -z "${DISPLAY:-}" ]; then
  echo "No display: running under Xvfb (nothing to see; set DISPLAY for a window)." >&2
  "$here/scripts/with-desktop.sh" "$build/korvo" "$@" || status=$?
else
  "$build/korvo" "$@" || status=$?
fi
if [ "${#pids[@]}" -gt 0 ] && [ -t 0 ]; then
  echo "The client has quit; the devservice still runs on http://127.0.0.1:29600 (start the client again with" \
       "$build/korvo). Ctrl-C ends it." >&2
  wait
fi
exit "$status"
