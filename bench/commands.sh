#!/usr/bin/env bash
# Builds and runs the page-command benchmark; prints its figures.
#   bench/commands.sh [--calls N] [--rounds N] [--sessions N]
# The run is pinned to two cores (KORVO_BENCH_CPUS, default 2,3), program and
# floors alike, so neither gets more of the machine than the other.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${KORVO_BUILD_DIR:-$here/build}"
[ -d "$build" ] || cmake -S "$here" -B "$build"
cmake --build "$build" -j"${KORVO_JOBS:-4}" --target bench_commands bench_bridge_floor
exec taskset -c "${KORVO_BENCH_CPUS:-2,3}" "$here/scripts/isolated.sh" "$here/scripts/with-desktop.sh" \
  "$build/bench/bench_commands" --floor "$build/bench/bench_bridge_floor" "$@"
