#!/usr/bin/env bash
# Builds and runs every test suite: the plain build (warnings as errors),
# ThreadSanitizer, AddressSanitizer with UndefinedBehaviorSanitizer.
# Build folders: build/, build-tsan/, build-asan/; the Windows DLL and its
# tests cross-built with mingw-w64 and run under Wine: build-win32/, build-win64/.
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

# Windows: one Wine prefix per build folder, booted once and kept up by a
# persistent wineserver for the whole suite, then shut down.
run_windows_suite() {
  local dir=$1 arch=$2
  if ! command -v "$arch-w64-mingw32-g++-posix" >/dev/null || ! command -v wine >/dev/null; then
    echo "=== $dir ==="; echo "skipped: mingw-w64 ($arch) or wine not installed (.ci/install-deps)"; return
  fi
  local prefix
  prefix="$(pwd)/$dir/wineprefix"
  mkdir -p "$dir"
  WINEPREFIX="$prefix" WINEDEBUG=-all wineboot -i >"$dir/wineboot.log" 2>&1 || true
  WINEPREFIX="$prefix" wineserver -p || true  # already up: fine
  WINEPREFIX="$prefix" WINEDEBUG=-all run_suite "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-$arch.cmake
  WINEPREFIX="$prefix" wineserver -k || true
  WINEPREFIX="$prefix" wineserver -w || true
}

run_windows_suite build-win32 i686
run_windows_suite build-win64 x86_64

exit $status
