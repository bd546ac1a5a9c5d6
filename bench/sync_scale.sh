#!/usr/bin/env bash
# Builds and runs the folder-sync scale benchmark; prints its figures.
#   bench/sync_scale.sh [--files N] [--keys N] [--burst N]
# The run is pinned to two cores (KORVO_BENCH_CPUS, default 2,3), client and
# floor alike, so neither gets more of the machine than the other.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${KORVO_BUILD_DIR:-$here/build}"
[ -d "$build" ] || cmake -S "$here" -B "$build"
cmake --build "$build" -j"${KORVO_JOBS:-4}" --target bench_sync_scale
exec taskset -c "${KORVO_BENCH_CPUS:-2,3}" "$build/bench/bench_sync_scale" "$@"
