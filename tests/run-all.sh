#!/usr/bin/env bash
# Builds and runs every test suite: the plain build (warnings as errors),
# ThreadSanitizer, AddressSanitizer with UndefinedBehaviorSanitizer.
# Build folders: build/, build-tsan/, build-asan/; the Windows DLL and its
# tests cross-built with mingw-w64 and run under Wine: build-win32/, build-win64/;
# then the serial path under Wine, the installed packages, fuzzing and the
# benchmarks.
#
#     bash tests/run-all.sh [SUITE...]
#
# runs only the suites named (build build-tsan build-asan build-win32
# build-win64 wine-serial packaging fuzz bench); a suite that needs another
# one's build folder finds it from an earlier run. Every suite either runs or
# fails the run, saying what was missing; a test that skips fails it too.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${QUOR_JOBS:-$(nproc)}  # QUOR_JOBS: builds and tests at once
status=0
selected=("$@")
for name in "${selected[@]}"; do
  case $name in
    build | build-tsan | build-asan | build-win32 | build-win64 | wine-serial | packaging | fuzz | bench) ;;
    *) echo "no suite $name (suites: build build-tsan build-asan build-win32 build-win64 wine-serial packaging fuzz bench)" >&2
       exit 2 ;;
  esac
done

wanted() {
  [ ${#selected[@]} -eq 0 ] && return 0
  local name
  for name in "${selected[@]}"; do [ "$name" = "$1" ] && return 0; done
  return 1
}

# Each suite's closing line, recalled at the end with the totals. Skipped
# cases are counted apart from the passed ones (ctest counts them as
# passed) and fail the run: every suite here is promised whole.
summaries=() total_passed=0 total_failed=0 total_skipped=0
record_summary() {
  local name=$1 log=$2 line total failed skipped
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -z "$line" ]; then summaries+=("$name: no summary (see $log)"); status=1; return; fi
  failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
  skipped=$(grep -c -E '^\s+[0-9]+ - .* \((Skipped|Disabled)\)$' "$log" || true)
  total_passed=$((total_passed + total - failed - skipped)); total_failed=$((total_failed + failed))
  total_skipped=$((total_skipped + skipped))
  summaries+=("$name: $((total - failed - skipped)) passed, $failed failed, $skipped skipped of $total")
  if [ "$skipped" -gt 0 ]; then
    echo "$name: $skipped skipped, which fails the run:"
    grep -E '^\s+[0-9]+ - .* \((Skipped|Disabled)\)$' "$log"
    echo "(ctest --test-dir DIR -R NAME -V shows why)"
    status=1
  fi
}

# A suite that cannot run fails the run, naming what it lacks.
missing() {
  local name=$1; shift
  echo "=== $name ==="; echo "FAILED: cannot run: $* (bash .ci/install-deps installs it)"
  summaries+=("$name: not run: $*"); status=1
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
    ${QUOR_CTEST_EXCLUDE:+-E "$QUOR_CTEST_EXCLUDE"} >"$log" 2>&1 || rc=$?
  # On failure the failing tests' output; then ctest's closing summary.
  if [ "$rc" -ne 0 ]; then
    grep -v -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed|^ +Start +[0-9]+:' "$log" | tail -n 200
  else
    sed -n '/tests passed/,$p' "$log"
  fi
  [ "$rc" -eq 0 ] || status=1
  record_summary "$dir" "$log"
}

# The serial path under Wine needs the 32-bit cross build: it has a suite of
# its own after that one.
export QUOR_CTEST_EXCLUDE='Wine(Mapped)?SerialPath'
if wanted build; then run_suite build; fi
if wanted build-tsan; then
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_suite build-tsan -DQUOR_SANITIZE=thread
fi
if wanted build-asan; then
  ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" \
    run_suite build-asan "-DQUOR_SANITIZE=address,undefined"
fi
unset QUOR_CTEST_EXCLUDE

# Windows: one Wine prefix per build folder, booted once and kept up by a
# persistent wineserver for the whole suite, then shut down.
run_windows_suite() {
  local dir=$1 arch=$2
  local lacking=()
  command -v "$arch-w64-mingw32-g++-posix" >/dev/null || lacking+=("mingw-w64 for $arch ($arch-w64-mingw32-g++-posix)")
  command -v wine >/dev/null || lacking+=("wine")
  if [ ${#lacking[@]} -gt 0 ]; then missing "$dir" "${lacking[*]}"; return; fi
  local prefix
  prefix="$(pwd)/$dir/wineprefix"
  mkdir -p "$dir"
  WINEPREFIX="$prefix" WINEDEBUG=-all wineboot -i >"$dir/wineboot.log" 2>&1 || true
  WINEPREFIX="$prefix" wineserver -p || true  # already up: fine
  WINEPREFIX="$prefix" WINEDEBUG=-all run_suite "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-$arch.cmake
  WINEPREFIX="$prefix" wineserver -k || true
  WINEPREFIX="$prefix" wineserver -w || true
}

if wanted build-win32; then run_windows_suite build-win32 i686; fi
# The 64-bit DLL runs the tests labelled win64: the Windows-side ones
# (exports, the loading client, the platform layer, the simulator session)
# and the engine's; the whole protocol suite runs in the 32-bit build, the
# shipped one.
if wanted build-win64; then QUOR_CTEST_LABEL=win64 run_windows_suite build-win64 x86_64; fi

# The serial path under Wine: build/'s simulator server and driver against
# the 32-bit DLL built above. The Linux suites leave those cases out.
run_wine_serial_path() {
  local bin=build-win32/bin lacking=()
  [ -f "$bin/QUORDLL.dll" ] && [ -f "$bin/line_client.exe" ] || lacking+=("the 32-bit cross build ($bin/)")
  [ -x build/tests/native/serial_path_test ] || lacking+=("the serial-path driver (build/)")
  [ -f build/tests/native/preload/lib/i386-linux-gnu/libquor_modem.so ] ||
    lacking+=("the 32-bit preload library (gcc-multilib)")
  if [ ${#lacking[@]} -gt 0 ]; then missing "serial path under Wine" "${lacking[*]}"; return; fi
  echo "=== serial path under Wine (build/ with $bin/) ==="
  local log=build/ctest-wine-serial.log rc=0
  QUOR_WIN32_BIN="$(pwd)/$bin" ctest --test-dir build -R 'Wine(Mapped)?SerialPath' -j "$jobs" --output-on-failure \
    --timeout 600 >"$log" 2>&1 || rc=$?
  grep -v -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed' "$log" | tail -n 60
  [ "$rc" -eq 0 ] || status=1
  record_summary "serial path under Wine" "$log"
}

if wanted wine-serial; then run_wine_serial_path; fi

# The project as its users get it: installed, consumed by CMake and
# pkg-config, packaged for Debian, the Python package installed offline, the
# Windows layout; and the README's two commands in either order.
run_packaging() {
  local lacking=() tool
  for tool in dpkg-deb dpkg-shlibdeps pkg-config help2man man readelf cc; do
    command -v "$tool" >/dev/null || lacking+=("$tool")
  done
  echo 'int main(void) { return 0; }' | cc -m32 -x c - -o /dev/null 2>/dev/null || lacking+=("gcc-multilib")
  /usr/bin/python3 -c 'import venv, ensurepip, setuptools, wheel' 2>/dev/null ||
    lacking+=("python3-venv, python3-setuptools and python3-wheel")
  [ -f build/CMakeCache.txt ] || lacking+=("the plain build (build/)")
  [ -f build-win32/bin/QUORDLL.dll ] || lacking+=("the 32-bit cross build (build-win32/)")
  if [ ${#lacking[@]} -gt 0 ]; then missing packaging "${lacking[*]}"; return; fi
  echo "=== packaging (build/, build-win32/) ==="
  local log=build/packaging.log
  # Up to date with this checkout when this suite runs alone.
  if ! { cmake -S . -B build && cmake --build build -j "$jobs"; } >build/packaging-build.log 2>&1; then
    tail -n 60 build/packaging-build.log; echo "build failed in build"; status=1
    summaries+=("packaging: build failed"); return
  fi
  local rc=0
  : >"$log"
  bash tests/packaging/check.sh build >>"$log" 2>&1 || rc=1
  bash tests/packaging/configure_order.sh >>"$log" 2>&1 || rc=1
  bash tests/packaging/check_windows.sh build-win32 >>"$log" 2>&1 || rc=1
  if [ "$rc" -eq 0 ]; then grep 'packaging: ' "$log"; else grep -v '^ok: ' "$log" | tail -n 80; status=1; fi
  local passed failed
  passed=$(grep -c '^ok: ' "$log" || true) failed=$(grep -c '^FAILED' "$log" || true)
  [ "$rc" -eq 0 ] || [ "$failed" -gt 0 ] || failed=1
  total_passed=$((total_passed + passed)); total_failed=$((total_failed + failed))
  summaries+=("packaging: $passed passed, $failed failed")
}

if wanted packaging; then run_packaging; fi

# Fuzzing: every target a bounded run with clang's libFuzzer, all at once,
# starting from the corpus kept in tests/fuzz/corpus (which is only read;
# new inputs and crash artifacts go to build-fuzz/). QUOR_FUZZ_SECONDS sets
# the length of each run.
run_fuzz() {
  local dir=build-fuzz seconds=${QUOR_FUZZ_SECONDS:-60}
  if ! command -v clang++ >/dev/null; then missing "$dir" "clang"; return; fi
  echo "=== $dir ==="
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

if wanted fuzz; then run_fuzz; fi
if wanted bench; then run_bench; fi

echo "=== summary ==="
printf '%s\n' "${summaries[@]}"
echo "total: $total_passed passed, $total_failed failed, $total_skipped skipped"
exit $status
