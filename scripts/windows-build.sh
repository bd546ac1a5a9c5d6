#!/usr/bin/env bash
# Cross-builds the Windows side (libraries, headless backend, devservice and
# tests) with MinGW-w64 into build-windows/ (or $KORVO_WINDOWS_BUILD_DIR).
# The libraries Debian has no MinGW build of come from scripts/windows-deps.sh
# (or the prefix named by $KORVO_MINGW_PREFIX). Like the Linux test builds it
# is a unity build without debug information.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${KORVO_WINDOWS_BUILD_DIR:-$here/build-windows}"
prefix="${KORVO_MINGW_PREFIX:-$("$here/scripts/windows-deps.sh")}"
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$here")}" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$here" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-toolchain.cmake" \
  -DKORVO_MINGW_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
  -DCMAKE_UNITY_BUILD=ON "${launcher[@]}" "$@" >/dev/null
cmake --build "$build" -j"${KORVO_JOBS:-$(nproc)}" ${KORVO_MAKE_FLAGS:+-- $KORVO_MAKE_FLAGS}
