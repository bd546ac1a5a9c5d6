#!/usr/bin/env bash
# Builds and runs the page-bytes benchmark; prints its figures.
#   bench/page_bytes.sh [--calls N] [--size BYTES] [--small N]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${KORVO_BUILD_DIR:-$here/build}"
[ -d "$build" ] || cmake -S "$here" -B "$build"
cmake --build "$build" -j"${KORVO_JOBS:-4}" --target bench_page_bytes
exec "$here/scripts/isolated.sh" "$here/scripts/with-desktop.sh" "$build/bench/bench_page_bytes" "$@"
