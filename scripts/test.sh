#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds, and runs every test.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/deps.sh"
export KORVO_BUILD_DIR="${KORVO_BUILD_DIR:-$here/build}"
"$here/scripts/build.sh"
cd "$KORVO_BUILD_DIR"
"$here/scripts/isolated.sh" "$here/scripts/with-desktop.sh" ctest --output-on-failure -j"$(nproc)" --timeout 300 "$@"
