#!/usr/bin/env bash
# Configures and builds into build/ (or $KORVO_BUILD_DIR). Arguments go to the
# configure step; they are remembered in the build folder's cache, so that a
# later plain build.sh keeps them. KORVO_BUILD_TARGETS (names separated by
# spaces) builds only those targets and what they need; unset, everything.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/scripts/folders.sh"
build="$(korvo_run_build_dir "$here")"
launcher=()
if command -v ccache >/dev/null 2>&1; then
  # Objects are shared between checkouts that sit side by side.
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$here")}" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
args=()
# A new build folder is configured with debug information; an existing one
# keeps the type it has.
[ -f "$build/CMakeCache.txt" ] || args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
cmake -S "$here" -B "$build" "${args[@]}" "${launcher[@]}" "$@" >/dev/null
targets=()
for t in ${KORVO_BUILD_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build" -j"${KORVO_JOBS:-$(nproc)}" "${targets[@]}"
