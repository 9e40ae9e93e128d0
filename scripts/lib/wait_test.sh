#!/usr/bin/env bash
# wait_until (scripts/lib/wait.sh): a command's failures, whatever they print, mean "not yet";
# a success ends the wait and keeps what the command set; the time-out names the wait, the last
# error and the caller's diagnostics; status 125 ends the wait at once.
set -euo pipefail
. "$(dirname "$0")/wait.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
tries=0

# Fails (status $2, with an X-like error on stderr) until the $1-th try, then sets `found`.
flaky() {
  tries=$((tries + 1))
  if [ $tries -lt "$1" ]; then echo "X Error of failed request: BadWindow (try $tries)" >&2; return "$2"; fi
  found="window $tries"
}
wait_diagnostics() { echo "diagnostics: the window list"; }

# A success after transient errors of several kinds: quiet, and what the command set is kept.
for status in 1 2 127; do
  tries=0 found=""
  if ! WAIT_INTERVAL=0.01 wait_until 30 "flaky $status" flaky 3 "$status" 2>"$tmp/err"; then
    fail "a command that succeeds on its 3rd try (status $status before) was given up"
  fi
  [ "$found" = "window 3" ] || fail "the command's variable is \"$found\", not \"window 3\""
  [ ! -s "$tmp/err" ] || fail "a wait that succeeded printed: $(cat "$tmp/err")"
done

# A time-out: status 1, the description, the last try's error and the diagnostics.
tries=0
if WAIT_INTERVAL=0.01 wait_until 1 "the game's window" flaky 1000000 1 2>"$tmp/err"; then
  fail "a command that never succeeds was taken as done"
fi
for want in "the game's window: not within 1 s" "BadWindow (try $tries)" "diagnostics: the window list"; do
  grep -qF "$want" "$tmp/err" || fail "the time-out's report lacks \"$want\": $(cat "$tmp/err")"
done
[ $tries -gt 1 ] || fail "the command was tried $tries time(s) before the time-out"

# Status 125: given up after that one try, long before the time-out.
tries=0
if wait_until 30 "nginx" flaky 1000000 125 2>"$tmp/err"; then fail "status 125 was taken as success"; fi
[ $tries = 1 ] || fail "status 125 was tried $tries times"
grep -qF "nginx: never" "$tmp/err" || fail "status 125's report: $(cat "$tmp/err")"

[ $failures = 0 ] || exit 1
echo "wait_until: every case passed"
