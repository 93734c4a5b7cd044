#!/usr/bin/env bash
# Builds and runs every test suite: the plain build (warnings as errors),
# ThreadSanitizer, AddressSanitizer with UndefinedBehaviorSanitizer.
# Build folders: build/, build-tsan/, build-asan/.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
status=0

run_suite() {
  local dir=$1; shift
  echo "=== $dir ==="
  mkdir -p "$dir"
  if ! { cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUOR_WERROR=ON "$@" &&
         cmake --build "$dir" -j "$jobs"; } >"$dir/build.log" 2>&1; then
    tail -n 60 "$dir/build.log"; echo "build failed in $dir"; status=1; return
  fi
  local log="$dir/ctest.log" rc=0
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600 >"$log" 2>&1 || rc=$?
  # The failures' output, then ctest's closing summary.
  grep -v -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed' "$log" | tail -n 60
  [ "$rc" -eq 0 ] || status=1
}

run_suite build
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_suite build-tsan -DQUOR_SANITIZE=thread
ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" \
  run_suite build-asan "-DQUOR_SANITIZE=address,undefined"

exit $status
