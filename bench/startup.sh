#!/usr/bin/env bash
# Start-up benchmark: second start, time to the page, idle memory; beside the floor.
# The run is pinned to two cores (KORVO_BENCH_CPUS, default 2,3), client and
# floor alike, so neither gets more of the machine than the other.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${KORVO_BUILD_DIR:-$here/build}"
cmake --build "$build" --target korvo bench_floor bench_startup -j"${KORVO_JOBS:-$(nproc)}" >/dev/null
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
export XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache"
taskset -c "${KORVO_BENCH_CPUS:-2,3}" "$here/scripts/with-desktop.sh" "$build/bench/bench_startup" "$build/korvo" "$build/bench/bench_floor" "${1:-5}"
