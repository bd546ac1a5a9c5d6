#!/usr/bin/env bash
# Builds and runs the watched-folder benchmark; prints its figures.
#   bench/watch.sh [--files N] [--changes N]
# It compares with `inotifywait` from inotify-tools, which it installs when
# missing (as root), or runs without when it cannot.
# The run is pinned to two cores (KORVO_BENCH_CPUS, default 2,3), client and
# floor alike, so neither gets more of the machine than the other.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${KORVO_BUILD_DIR:-$here/build}"
[ -x "$here/tools/node_modules/.bin/s3rver" ] || "$here/scripts/deps.sh"
if ! command -v inotifywait >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ]; then
    apt-get install -y -q inotify-tools >/dev/null || echo "inotify-tools could not be installed: no comparison" >&2
  else
    echo "inotifywait (inotify-tools) is not installed: no comparison" >&2
  fi
fi
[ -d "$build" ] || cmake -S "$here" -B "$build"
cmake --build "$build" -j"${KORVO_JOBS:-4}" --target bench_watch
exec taskset -c "${KORVO_BENCH_CPUS:-2,3}" "$here/scripts/isolated.sh" "$build/bench/bench_watch" "$@"
