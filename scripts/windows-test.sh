#!/usr/bin/env bash
# Installs the cross tools and wine, cross-builds the Windows side and runs
# its tests under wine (in a network namespace of their own, like the Linux
# ones). Arguments go to ctest.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/deps.sh" --windows
export KORVO_WINDOWS_BUILD_DIR="${KORVO_WINDOWS_BUILD_DIR:-$here/build-windows}"
"$here/scripts/windows-build.sh"
cd "$KORVO_WINDOWS_BUILD_DIR"
# The wine server of the run lives in the run's network namespace; it is
# stopped at the end so that it does not linger there.
exec "$here/scripts/isolated.sh" bash -c \
  'ctest --output-on-failure -j"$2" --timeout 600 "${@:3}"; s=$?; "$1" --stop-server; exit $s' \
  bash "$here/scripts/wine-run.sh" "${KORVO_JOBS:-$(nproc)}" "$@"
