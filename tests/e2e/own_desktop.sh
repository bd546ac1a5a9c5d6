#!/usr/bin/env bash
# Runs an end-to-end test program on a loopback and a desktop of its own: a
# network namespace (scripts/isolated.sh) with a new X display, session bus
# and notification service (scripts/with-desktop.sh). The tests bind the
# client's fixed ports and find windows by their titles; apart like this,
# several run side by side. Listing the tests needs neither.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
for a in "$@"; do
  [ "$a" != --gtest_list_tests ] || exec "$@"
done
exec env -u DISPLAY -u KORVO_ISOLATED -u DBUS_SESSION_BUS_ADDRESS \
  "$root/scripts/isolated.sh" "$root/scripts/with-desktop.sh" "$@"
