#!/usr/bin/env bash
# Builds and runs the folder-sync scale benchmark; prints its figures.
#   bench/sync_scale.sh [--files N] [--keys N] [--burst N]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${KORVO_BUILD_DIR:-$here/build}"
[ -d "$build" ] || cmake -S "$here" -B "$build"
cmake --build "$build" -j3 --target bench_sync_scale
exec "$build/bench/bench_sync_scale" "$@"
