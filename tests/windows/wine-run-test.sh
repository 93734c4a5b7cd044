#!/usr/bin/env bash
# tests/windows/wine-run.sh against stand-ins for a test program: a run
# that passes or fails keeps its status and gets no word about the exit; a
# program that crashes after its tests passed fails with a line saying so;
# one that does not end after them has its threads printed, is killed and
# fails with a line saying so.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
passed='echo "[==========] 1 test from 1 test suite ran. (1 ms total)"; echo "[  PASSED  ] 1 test."'
failed='echo "[==========] 1 test from 1 test suite ran. (1 ms total)"; echo "[  PASSED  ] 0 tests."'

# name, the status expected, a pattern the output must hold, one it must
# not hold (or ""), the stand-in's script
check() {
  local name=$1 want=$2 present=$3 absent=$4 output status
  printf '%s\n' "$5" >"$work/$name.sh"
  output=$(QUOR_EXIT_GRACE=2 timeout 120 bash "$here/wine-run.sh" bash "$work/$name.sh" 2>&1)
  status=$?
  if [ "$status" -ne "$want" ] || ! grep -q -E -e "$present" <<<"$output" ||
     { [ -n "$absent" ] && grep -q -E -e "$absent" <<<"$output"; }; then
    printf '%s: status %d (expected %d), output:\n%s\n' "$name" "$status" "$want" "$output"
    failures=$((failures + 1))
  fi
}

check passes 0 '^\[  PASSED  \] 1 test' 'wine-run:' "$passed"
check fails 1 '^\[  FAILED  \]' 'wine-run:' "$failed; echo '[  FAILED  ] 1 test, listed below:'; exit 1"
check crashes_after_passing 139 'the tests passed, then the process failed in its exit \(status 139\)' '' \
  "$passed; kill -SEGV \$\$"
check hangs_after_passing 1 'had not ended 2 s later: stuck in its exit' '' "$passed; exec sleep 600"
check hang_shows_threads 1 '^--- gdb: Linux threads' '' "$passed; exec sleep 600"
echo "wine-run: $failures failed checks"
exit $((failures != 0))
