#!/usr/bin/env bash
# Builds and runs the benchmark of many added sync folders; prints its figures.
#   bench/sync_folders.sh [--adds N] [--block N]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${KORVO_BUILD_DIR:-$here/build}"
[ -d "$build" ] || cmake -S "$here" -B "$build"
cmake --build "$build" -j"${KORVO_JOBS:-2}" --target bench_sync_folders
exec "$build/bench/bench_sync_folders" "$@"
