#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds, starts the bundled devservice on
# loopback (unless a service already answers there) and runs the client.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/deps.sh"
"$here/scripts/build.sh"
build="${KORVO_BUILD_DIR:-$here/build}"
if ! curl -s -o /dev/null --max-time 2 http://127.0.0.1:29600/login; then
  # The devservice's file store: an S3-compatible server on loopback that the
  # upload addresses point at (bucket "korvo", files under $build/devservice-s3).
  pids=()
  trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT
  storage="http://127.0.0.1:29601/korvo"
  if ! curl -s -o /dev/null --max-time 2 http://127.0.0.1:29601/; then
    mkdir -p "$build/devservice-s3"
    "$here/tools/node_modules/.bin/s3rver" -d "$build/devservice-s3" -a 127.0.0.1 -p 29601 \
      --silent --configure-bucket korvo &
    pids+=($!)
    for _ in $(seq 50); do curl -s -o /dev/null --max-time 1 http://127.0.0.1:29601/ && break; sleep 0.2; done
  fi
  "$build/tools/devservice/korvo-devservice" --storage "$storage" &
  pids+=($!)
  sleep 0.5
fi
if [ -z "${DISPLAY:-}" ]; then
  echo "No display: running under Xvfb (nothing to see; set DISPLAY for a window)." >&2
  "$here/scripts/with-desktop.sh" "$build/korvo" "$@"
  exit $?
fi
"$build/korvo" "$@"
