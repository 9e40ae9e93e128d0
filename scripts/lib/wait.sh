# The scripts' one wait for another program (a server answering, a window appearing, a file
# written, a process ending). Sourced with `.`.
#
#   wait_until SECONDS DESCRIPTION COMMAND [ARGS...]
#
# Runs COMMAND in the current shell (so it may set variables for the caller) every
# $WAIT_INTERVAL seconds (default 0.1) until it succeeds; returns 0 then. A failing COMMAND,
# whatever its status or error text, means "not yet": its standard error is kept, not shown;
# only status 125 means "never" (the awaited program has ended, say) and ends the wait at once.
# After SECONDS without success, prints "DESCRIPTION: not within SECONDS s", the last attempt's
# standard error, then calls the caller's function `wait_diagnostics` if one is defined (to show
# what the other side saw: its logs, the window list), all on standard error; returns 1.
# COMMAND must itself be bounded (curl --max-time, timeout ...): a hung attempt is not cut short.
wait_until() {
  local seconds=$1 description=$2 err deadline status
  shift 2
  err=$(mktemp "${TMPDIR:-/tmp}/wait_until.XXXXXX")
  deadline=$(($(date +%s%N) + seconds * 1000000000))
  while :; do
    status=0
    "$@" 2>"$err" || status=$?
    if [ $status = 0 ]; then
      rm -f "$err"
      return 0
    fi
    [ $status != 125 ] && [ "$(date +%s%N)" -lt "$deadline" ] || break
    sleep "${WAIT_INTERVAL:-0.1}"
  done
  {
    if [ $status = 125 ]; then echo "$description: never (given up)"; else echo "$description: not within $seconds s"; fi
    if [ -s "$err" ]; then
      echo "the last try ($*) said:"
      tail -n 20 "$err"
    fi
  } >&2
  rm -f "$err"
  if declare -F wait_diagnostics >/dev/null; then wait_diagnostics >&2; fi
  return 1
}

# Prints FILE's end under a heading, or says that it is missing or empty (for wait_diagnostics).
show_file() {
  if [ -s "$1" ]; then
    echo "--- $1 (last 60 lines)"
    tail -n 60 "$1"
  else
    echo "--- $1: missing or empty"
  fi
}
