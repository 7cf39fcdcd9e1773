# Sourced by the scripts that set up and build: each step prints one line
# saying what it does, keeps its chatter in a log, and shows that log only
# when the step fails, so a newcomer sees progress and the reason for a stop.

step_log_dir=$(mktemp -d "${TMPDIR:-/tmp}/ombrel-steps.XXXXXX")
trap 'rm -rf "$step_log_dir"' EXIT

# step DESCRIPTION COMMAND [ARG...]
step() {
  local description=$1
  shift
  local log="$step_log_dir/step.log"
  local started=$SECONDS
  echo "==> $description" >&2
  if ! "$@" >"$log" 2>&1; then
    echo "==> FAILED: $description ($*)" >&2
    cat "$log" >&2
    return 1
  fi
  echo "    done in $((SECONDS - started)) s" >&2
}
