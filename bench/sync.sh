#!/usr/bin/env bash
# Builds and runs the folder-sync benchmark; prints its figures.
#   bench/sync.sh [--files N] [--small-size BYTES] [--big-size BYTES]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${KORVO_BUILD_DIR:-$here/build}"
[ -x "$here/tools/node_modules/.bin/s3rver" ] || "$here/scripts/deps.sh"
[ -d "$build" ] || cmake -S "$here" -B "$build"
cmake --build "$build" -j4 --target bench_sync
exec "$build/bench/bench_sync" "$@"
