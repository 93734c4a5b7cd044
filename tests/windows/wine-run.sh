#!/usr/bin/env bash
# Runs a Windows program under Wine for ctest, and tells a fault of Wine's
# own process exit apart from a failing test. Wine can crash, or hang for
# good, when a process ends while one of its threads is still on its way
# out; tests/windows/exit_race.c shows it with no code of this library. So
# when a program's tests have all passed and then
#  - it ends with an error, a line says so and the status stays (the run fails);
#  - it has not ended QUOR_EXIT_GRACE seconds (default 30) after its tests
#    finished, its threads are printed, it is killed and the run fails.
# Nothing is retried: such a run is reported, not hidden.
#
#   bash tests/windows/wine-run.sh WINE PROGRAM [ARGUMENTS...]
set -uo pipefail
wine=$1 program=$2
shift
grace=${QUOR_EXIT_GRACE:-30}
out=$(mktemp)
trap 'rm -f "$out"' EXIT

"$wine" "$@" >"$out" 2>&1 &
pid=$!
# The output as it comes, so that a run ctest stops still shows it.
tail -n +1 -s 0.1 -f --pid="$pid" "$out" &
shown=$!

finished=""
while kill -0 "$pid" 2>/dev/null; do
  sleep 0.2
  if [ -z "$finished" ] && grep -q -E '^\[==========\] [0-9]+ tests? from .* ran\.' "$out"; then
    finished=$SECONDS
  elif [ -n "$finished" ] && ((SECONDS - finished >= grace)); then
    kill "$shown" 2>/dev/null
    wait "$shown" 2>/dev/null
    echo "wine-run: the tests ended, and the process had not ended $grace s later: stuck in its exit"
    bash "$(dirname "$0")/wine-threads.sh" "$pid" "$program"
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    exit 1
  fi
done
wait "$pid"
status=$?
wait "$shown"
# gtest's closing lines: "[  PASSED  ] N tests.", then any "[  FAILED  ]".
if [ "$status" -ne 0 ] && grep -q '^\[  PASSED  \]' "$out" && ! grep -q '^\[  FAILED  \]' "$out"; then
  echo "wine-run: the tests passed, then the process failed in its exit (status $status)"
fi
exit "$status"
