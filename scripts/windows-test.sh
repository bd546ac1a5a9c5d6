#!/usr/bin/env bash
# Installs the cross tools and wine, cross-builds the Windows side and runs
# its tests under wine (in a network namespace of their own, like the Linux
# ones). Arguments go to ctest.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/scripts/steps.sh"
step "install (windows)" "$here/scripts/deps.sh" --windows
export KORVO_WINDOWS_BUILD_DIR="${KORVO_WINDOWS_BUILD_DIR:-$here/build-windows}"
if [ -z "${KORVO_MINGW_PREFIX:-}" ]; then
  KORVO_MINGW_PREFIX="$(step "windows prefix" "$here/scripts/windows-deps.sh")"
  export KORVO_MINGW_PREFIX
fi
step "build (windows)" "$here/scripts/windows-build.sh"
cd "$KORVO_WINDOWS_BUILD_DIR"
# The wine server of the run lives in the run's network namespace; it is
# stopped at the end so that it does not linger there.
step "tests (windows)" "$here/scripts/isolated.sh" bash -c \
  'ctest --output-on-failure -j"$2" --timeout 600 "${@:3}"; s=$?; "$1" --stop-server; exit $s' \
  bash "$here/scripts/wine-run.sh" "${KORVO_JOBS:-$(( $(nproc) < 4 ? 4 : $(nproc) ))}" "$@"
