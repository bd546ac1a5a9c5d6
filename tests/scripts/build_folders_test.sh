#!/usr/bin/env bash
# The README's two commands build into folders of their own, so that running
# one leaves the other's build warm: their default folders differ, and each
# script takes its folder from the one place that names them.
set -uo pipefail
root="$1"
source "$root/scripts/folders.sh"
failed=0
run_dir="$(unset KORVO_BUILD_DIR; korvo_run_build_dir "$root")"
test_dir="$(unset KORVO_BUILD_DIR; korvo_test_build_dir "$root")"
if [ "$run_dir" = "$test_dir" ]; then
  echo "FAIL: scripts/run.sh and scripts/test.sh share the build folder $run_dir"
  failed=1
fi
for pair in "run.sh|korvo_run_build_dir" "build.sh|korvo_run_build_dir" "test.sh|korvo_test_build_dir"; do
  script="${pair%%|*}" fn="${pair#*|}"
  if ! grep -q "$fn" "$root/scripts/$script" || grep -qE '(KORVO_BUILD_DIR:-|/build")' "$root/scripts/$script"; then
    echo "FAIL: scripts/$script does not take its build folder from $fn"
    failed=1
  fi
done
exit "$failed"
