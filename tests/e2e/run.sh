#!/usr/bin/env bash
# Runs an end-to-end test program; CTest starts each test through this.
#   run.sh [--apart] [--sanitized] PROGRAM ARGS...
# --apart: on a loopback and a desktop of its own, a network namespace
# (scripts/isolated.sh) with a new X display, session bus and notification
# service (scripts/with-desktop.sh). The tests bind the client's fixed ports
# and find windows by their titles: apart like this, several run side by
# side. Listing the tests needs no desktop.
# --sanitized: with the sanitizers' options of the end-to-end tests: no leak
# check (the GTK and WebKit libraries keep what they made until the process
# ends), and UBSan leaves out the web engine's type-check reports that
# scripts/sanitizer-ubsan.supp names.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
apart=0
while [ $# -gt 0 ]; do
  case "$1" in
    --apart) apart=1 ;;
    --sanitized)
      export ASAN_OPTIONS="halt_on_error=1:detect_leaks=0"
      export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$root/scripts/sanitizer-ubsan.supp"
      ;;
    *) break ;;
  esac
  shift
done
for a in "$@"; do
  [ "$a" != --gtest_list_tests ] || exec "$@"
done
[ "$apart" = 1 ] || exec "$@"
exec env -u DISPLAY -u KORVO_ISOLATED -u DBUS_SESSION_BUS_ADDRESS \
  "$root/scripts/isolated.sh" "$root/scripts/with-desktop.sh" "$@"
