#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds, and runs every test.
#   scripts/test.sh [ctest arguments]
#   scripts/test.sh --sanitize [ctest arguments]
# --sanitize builds the unit and integration tests and the GTK program with
# AddressSanitizer, UBSan and the standard library's assertions
# (_GLIBCXX_ASSERTIONS) into build-sanitize/ and runs them; a memory error,
# undefined behaviour, a failed library check or a leak fails the test it
# happens in. Of the end-to-end tests only the page-call bridge's run there
# (without ctest arguments), with the program's leak check off: the GTK and
# WebKit libraries keep what they made until the process ends.
#
# The test builds are unity builds (each target's sources compiled as a few
# large units, so the heavy headers are read once per unit, not once per
# file) without debug information. A build folder that scripts/build.sh
# configures first (scripts/run.sh) has one object per file and debug
# information instead.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/scripts/steps.sh"
source "$here/scripts/folders.sh"
sanitize=0
if [ "${1:-}" = "--sanitize" ]; then
  sanitize=1
  shift
fi
step install "$here/scripts/deps.sh"
if [ "$sanitize" = 1 ]; then
  export KORVO_BUILD_DIR="${KORVO_SANITIZE_BUILD_DIR:-$here/build-sanitize}"
  # -O1 -g1: the sanitizers' checks and line-accurate reports at a third of
  # the compile time of the normal optimised build with full debug info.
  step "build (sanitizers)" "$here/scripts/build.sh" -DKORVO_SANITIZE=ON -DKORVO_BUILD_GTK=ON -DCMAKE_UNITY_BUILD=ON \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1"
  export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:strict_init_order=1:check_initialization_order=1"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
  export LSAN_OPTIONS="suppressions=$here/scripts/sanitizer-leaks.supp:print_suppressions=0"
  name="tests (sanitizers)"
else
  KORVO_BUILD_DIR="$(korvo_test_build_dir "$here")"
  export KORVO_BUILD_DIR
  step build "$here/scripts/build.sh" -DCMAKE_UNITY_BUILD=ON \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG"
  name=tests
fi
cd "$KORVO_BUILD_DIR"
# Most tests wait on sockets, child programs and the display rather than the
# processor: at least four run side by side, also on a two-core machine.
jobs="$(nproc)"
[ "$jobs" -ge 4 ] || jobs=4
if [ "$sanitize" = 1 ]; then
  # Of the end-to-end tests only the bridge's (label e2e-bridge, with the
  # sanitizer options tests/e2e/run.sh gives them), and none with arguments.
  leave_out='^e2e$'
  [ "$#" -eq 0 ] || leave_out=e2e
  step "$name" "$here/scripts/isolated.sh" "$here/scripts/with-desktop.sh" ctest --output-on-failure -j"$jobs" --timeout 300 -LE "$leave_out" "$@"
else
  step "$name" "$here/scripts/isolated.sh" "$here/scripts/with-desktop.sh" ctest --output-on-failure -j"$jobs" --timeout 300 "$@"
fi
