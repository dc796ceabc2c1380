# Sourced by the demo and the test command: quiet steps.
#
# step LOG TITLE COMMAND...: runs COMMAND with its output appended to LOG and
# prints one line for it. When it fails, prints the last lines of LOG and
# ends the script with the command's status.
step() {
  local log=$1 title=$2 status=0
  shift 2
  printf '%s ... ' "$title"
  printf '\n== %s: %s\n' "$title" "$*" >>"$log"
  "$@" >>"$log" 2>&1 </dev/null || status=$?
  if [ "$status" -eq 0 ]; then
    echo ok
    return 0
  fi
  echo "failed (status $status)"
  echo "--- the last lines of $log:"
  tail -n "${STEP_TAIL_LINES:-60}" "$log"
  exit "$status"
}
