#!/usr/bin/env bash
# Builds and runs the folder-sync benchmark; prints its figures.
#   bench/sync.sh [--files N] [--small-size BYTES] [--big-size BYTES] [--only small|big|fast] [--rounds N]
# The run is pinned to two cores (KORVO_BENCH_CPUS, default 2,3), client and
# floor alike, so neither gets more of the machine than the other.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${KORVO_BUILD_DIR:-$here/build}"
[ -x "$here/tools/node_modules/.bin/s3rver" ] || "$here/scripts/deps.sh"
[ -d "$build" ] || cmake -S "$here" -B "$build"
cmake --build "$build" -j"${KORVO_JOBS:-4}" --target bench_sync
exec taskset -c "${KORVO_BENCH_CPUS:-2,3}" "$build/bench/bench_sync" "$@"
