#!/usr/bin/env bash
# Builds and runs every test suite: the plain build (warnings as errors),
# ThreadSanitizer, AddressSanitizer with UndefinedBehaviorSanitizer.
# Build folders: build/, build-tsan/, build-asan/; the Windows DLL and its
# tests cross-built with mingw-w64 and run under Wine: build-win32/, build-win64/.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
status=0

# Each ctest run's closing line, recalled at the end with the totals.
summaries=() total_passed=0 total_failed=0
record_summary() {
  local name=$1 log=$2 line total failed
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -z "$line" ]; then summaries+=("$name: no summary (see $log)"); status=1; return; fi
  failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
  total_passed=$((total_passed + total - failed)); total_failed=$((total_failed + failed))
  summaries+=("$name: $line")
}

run_suite() {
  local dir=$1; shift
  echo "=== $dir ==="
  mkdir -p "$dir"
  if ! { cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUOR_WERROR=ON "$@" &&
         cmake --build "$dir" -j "$jobs"; } >"$dir/build.log" 2>&1; then
    tail -n 60 "$dir/build.log"; echo "build failed in $dir"; status=1
    summaries+=("$dir: build failed"); return
  fi
  local log="$dir/ctest.log" rc=0
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600 ${QUOR_CTEST_LABEL:+-L "$QUOR_CTEST_LABEL"} \
    >"$log" 2>&1 || rc=$?
  # On failure the failing tests' output; then ctest's closing summary.
  if [ "$rc" -ne 0 ]; then
    grep -v -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed|^ +Start +[0-9]+:' "$log" | tail -n 200
  else
    sed -n '/tests passed/,$p' "$log"
  fi
  [ "$rc" -eq 0 ] || status=1
  record_summary "$dir" "$log"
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
# The 64-bit DLL runs the tests labelled win64: the Windows-side ones
# (exports, the loading client, the platform layer, the simulator session)
# and the engine's; the whole protocol suite runs in the 32-bit build, the
# shipped one.
QUOR_CTEST_LABEL=win64 run_windows_suite build-win64 x86_64

# The serial path under Wine: build/'s simulator server and driver against
# the 32-bit DLL built above. Those cases skip in the Linux suites, which run
# before the DLL exists.
run_wine_serial_path() {
  local bin=build-win32/bin
  echo "=== serial path under Wine (build/ with $bin/) ==="
  if [ ! -f "$bin/QUORDLL.dll" ] || [ ! -f "$bin/line_client.exe" ] || [ ! -x build/tests/native/serial_path_test ]; then
    echo "skipped: no 32-bit cross build or no serial-path driver"; return
  fi
  local log=build/ctest-wine-serial.log rc=0
  QUOR_WIN32_BIN="$(pwd)/$bin" ctest --test-dir build -R 'WineSerialPath' -j "$jobs" --output-on-failure \
    --timeout 600 >"$log" 2>&1 || rc=$?
  grep -v -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed' "$log" | tail -n 60
  [ "$rc" -eq 0 ] || status=1
  record_summary "serial path under Wine" "$log"
}

run_wine_serial_path

# Fuzzing: every target a bounded run with clang's libFuzzer, all at once,
# starting from the corpus kept in tests/fuzz/corpus (which is only read;
# new inputs and crash artifacts go to build-fuzz/). QUOR_FUZZ_SECONDS sets
# the length of each run.
run_fuzz() {
  local dir=build-fuzz seconds=${QUOR_FUZZ_SECONDS:-60}
  echo "=== $dir ==="
  if ! command -v clang++ >/dev/null; then
    echo "skipped: clang not installed (.ci/install-deps)"; return
  fi
  mkdir -p "$dir/artifacts"
  if ! { CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUOR_WERROR=ON \
           -DQUOR_FUZZ=ON && cmake --build "$dir" -j "$jobs" --target fuzz_all; } >"$dir/build.log" 2>&1; then
    tail -n 60 "$dir/build.log"; echo "build failed in $dir"; status=1; return
  fi
  local pids=() names=() corpus name
  for corpus in tests/fuzz/corpus/*/; do
    name=$(basename "$corpus")
    mkdir -p "$dir/found/$name"
    "$dir/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$dir/artifacts/$name-" "$dir/found/$name" "$corpus" \
      >"$dir/$name.log" 2>&1 &
    pids+=($!); names+=("$name")
  done
  for i in "${!pids[@]}"; do
    name=${names[$i]}
    if wait "${pids[$i]}"; then
      echo "fuzz $name: $(grep -m1 -o 'number_of_executed_units: *[0-9]*' "$dir/$name.log" | tr -s ' ')"
    else
      tail -n 40 "$dir/$name.log"; echo "fuzz $name failed (inputs in $dir/artifacts)"; status=1
    fi
  done
}

# Benchmarks, once and briefly, so that they keep building and running;
# bench/README.md says how to make the full runs behind its figures.
run_bench() {
  local dir=build bench
  echo "=== benchmarks ($dir) ==="
  if ! { cmake -S . -B "$dir" -DQUOR_BENCH=ON && cmake --build "$dir" -j "$jobs"; } \
       >"$dir/bench-build.log" 2>&1; then
    tail -n 60 "$dir/bench-build.log"; echo "benchmark build failed"; status=1; return
  fi
  for bench in "$dir"/bench/*_bench; do
    if ! "$bench" --benchmark_min_time=0.01 >"$dir/$(basename "$bench").log" 2>&1; then
      tail -n 40 "$dir/$(basename "$bench").log"; echo "$(basename "$bench") failed"; status=1
    fi
  done
  echo "benchmarks ran: $(ls "$dir"/bench/*_bench | wc -l)"
}

run_fuzz
run_bench

echo "=== summary ==="
printf '%s\n' "${summaries[@]}"
echo "total: $total_passed passed, $total_failed failed"
exit $status
