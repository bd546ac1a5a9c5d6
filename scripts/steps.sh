# Sourced by the set-up and test scripts: `step NAME COMMAND...` runs the
# command and, when KORVO_STEPS_FILE names a file, appends the step's wall
# time to it; `steps_report` prints that file as one line per step, so that
# a slow step shows at once at the end of a run's log.
step() {
  local name="$1" start rc=0
  shift
  start=$(date +%s)
  "$@" || rc=$?
  if [ -n "${KORVO_STEPS_FILE:-}" ]; then
    printf '%s\t%s\t%s\n' "$name" "$(($(date +%s) - start))" "$rc" >>"$KORVO_STEPS_FILE"
  fi
  return "$rc"
}

steps_report() {
  [ -n "${KORVO_STEPS_FILE:-}" ] && [ -s "$KORVO_STEPS_FILE" ] || return 0
  echo "== steps (wall time) =="
  awk -F '\t' '{ t += $2; printf "step %-28s %5d s  %d:%02d%s\n", $1, $2, $2 / 60, $2 % 60, ($3 == 0 ? "" : "  (failed, exit " $3 ")") }
    END { printf "step %-28s %5d s  %d:%02d\n", "total", t, t / 60, t % 60 }' "$KORVO_STEPS_FILE"
}
