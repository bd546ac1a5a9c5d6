#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds, starts the bundled devservice on
# loopback (unless a service already answers there) and runs the client.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/deps.sh"
"$here/scripts/build.sh"
build="${KORVO_BUILD_DIR:-$here/build}"
if ! curl -s -o /dev/null --max-time 2 http://127.0.0.1:29600/login; then
  "$build/tools/devservice/korvo-devservice" &
  dev_pid=$!
  trap 'kill $dev_pid 2>/dev/null || true' EXIT
  sleep 0.5
fi
if [ -z "${DISPLAY:-}" ]; then
  echo "No display: running under Xvfb (nothing to see; set DISPLAY for a window)." >&2
  exec "$here/scripts/with-desktop.sh" "$build/korvo" "$@"
fi
"$build/korvo" "$@"
