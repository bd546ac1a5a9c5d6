#!/usr/bin/env bash
# Builds and runs the endpoint's flood benchmark; prints its figures.
#   bench/endpoint_flood.sh [flood threads...]
# Runs as root (the flood is another user's program) in a network namespace
# of its own.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${KORVO_BUILD_DIR:-$here/build}"
[ -d "$build" ] || cmake -S "$here" -B "$build"
cmake --build "$build" -j"${KORVO_JOBS:-4}" --target bench_endpoint_flood
exec "$here/scripts/isolated.sh" "$build/bench/bench_endpoint_flood" "$@"
