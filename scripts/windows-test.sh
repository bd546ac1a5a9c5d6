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
"$here/scripts/isolated.sh" ctest --output-on-failure -j"${KORVO_JOBS:-$(nproc)}" --timeout 600 "$@"
