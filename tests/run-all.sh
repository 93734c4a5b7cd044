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
#
# Builds take every processor and run one after another. The cases mostly
# wait (on the analyser's timing, on the library clock slowed for them), so
# each suite's cases run several per processor, and while they run the next
# suite builds at the lowest priority: it takes only the time the cases leave
# idle. One suite's cases run at a time. The summary gives each suite's build
# and test time and its slowest cases. A suite is a function that calls
# begin NAME, builds in the foreground and hands its cases to in_background,
# and a line "if wanted NAME; then run_NAME; fi" below.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${QUOR_JOBS:-$(nproc)}  # QUOR_JOBS: processors for the builds
background_priority=(nice -n 19)
# QUOR_TEST_JOBS: cases at once in a suite (three per processor, at most 16:
# beyond that the cases that bound a time see too loaded a machine)
test_jobs=${QUOR_TEST_JOBS:-$((jobs * 3 < 16 ? jobs * 3 : 16))}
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

# Each suite keeps what it found in a folder of its own under $state: its
# closing line and counts (result), its times, its slowest cases, and the
# output of the part that ran in the background. The summary reads them in
# the order the suites began.
state=$(mktemp -d "${TMPDIR:-/tmp}/quor-run-all.XXXXXX")
trap 'rm -rf "$state"' EXIT
started=$SECONDS
suites=() current=""
begin() {
  current=$(printf '%02d' ${#suites[@]})-$1
  suites+=("$current")
  mkdir -p "$state/$current"
  echo "$1" >"$state/$current/name"
}
note() { printf '%s\n' "$2" >>"$state/$current/$1"; }
fail_run() { note failed 1; status=1; }
minutes() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }

# Each suite's closing line, recalled at the end with the totals. Skipped
# cases are counted apart from the passed ones (ctest counts them as
# passed) and fail the run: every suite here is promised whole.
record_summary() {
  local name=$1 log=$2 line total failed skipped
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -z "$line" ]; then note summary "$name: no summary (see $log)"; fail_run; return; fi
  failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
  skipped=$(grep -c -E '^\s+[0-9]+ - .* \((Skipped|Disabled)\)$' "$log" || true)
  note counts "$((total - failed - skipped)) $failed $skipped"
  note summary "$name: $((total - failed - skipped)) passed, $failed failed, $skipped skipped of $total"
  if [ "$skipped" -gt 0 ]; then
    echo "$name: $skipped skipped, which fails the run:"
    grep -E '^\s+[0-9]+ - .* \((Skipped|Disabled)\)$' "$log"
    echo "(ctest --test-dir DIR -R NAME -V shows why)"
    fail_run
  fi
  # The five slowest cases, from ctest's time of each.
  sed -n -E 's/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: ([^ ]+) .* ([0-9]+\.[0-9]+) sec$/\2 \1/p' "$log" |
    sort -rn | sed -n 1,5p | while read -r seconds case; do note slowest "$seconds s  $case"; done
}

# A suite that cannot run fails the run, naming what it lacks.
missing() {
  local name=$1; shift
  echo "=== $name ==="; echo "FAILED: cannot run: $* (bash .ci/install-deps installs it)"
  note summary "$name: not run: $*"; fail_run
}

# The cases of one suite in the background, after the previous suite's
# cases have ended; the next build goes on meanwhile. Its output is printed
# in order by flush.
last_cases=""
in_background() {
  local previous=$last_cases
  (
    while [ -n "$previous" ] && kill -0 "$previous" 2>/dev/null; do sleep 1; done
    local begun=$SECONDS
    "$@"
    note test_time $((SECONDS - begun))
    note ended $((SECONDS - started))
  ) >"$state/$current/output" 2>&1 &
  last_cases=$!
  echo "$last_cases" >"$state/$current/pid"
}

# Prints the output of the suites that have finished, in the order they
# began, up to the first one still running (all of them with "all").
flushed=0
flush() {
  local suite pid rc
  while [ "$flushed" -lt ${#suites[@]} ]; do
    suite=$state/${suites[$flushed]}
    if [ -f "$suite/pid" ]; then
      pid=$(cat "$suite/pid")
      [ "${1:-}" = all ] || ! kill -0 "$pid" 2>/dev/null || return 0
      rc=0; wait "$pid" || rc=$?
      cat "$suite/output"
      if [ "$rc" -ne 0 ]; then
        echo "$(cat "$suite/name"): ended in error (status $rc)"; echo 1 >>"$suite/failed"
      fi
    fi
    flushed=$((flushed + 1))
  done
}

# DIR ARGS...: configures and builds DIR; false when that failed.
build_folder() {
  local dir=$1; shift
  echo "=== $dir ==="
  mkdir -p "$dir"
  local begun=$SECONDS
  if ! { "${background_priority[@]}" cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUOR_WERROR=ON "$@" &&
         "${background_priority[@]}" cmake --build "$dir" -j "$jobs"; } >"$dir/build.log" 2>&1; then
    tail -n 60 "$dir/build.log"; echo "build failed in $dir"; fail_run
    note summary "$dir: build failed"; return 1
  fi
  note build_time $((SECONDS - begun))
}

# The cases of a built folder, QUOR_CTEST_LABEL and QUOR_CTEST_EXCLUDE
# choosing among them.
test_folder() {
  local dir=$1 log=$1/ctest.log rc=0
  echo "=== $dir: cases ==="
  ctest --test-dir "$dir" -j "$test_jobs" --output-on-failure --timeout 600 ${QUOR_CTEST_LABEL:+-L "$QUOR_CTEST_LABEL"} \
    ${QUOR_CTEST_EXCLUDE:+-E "$QUOR_CTEST_EXCLUDE"} >"$log" 2>&1 || rc=$?
  # On failure the failing tests' output; then ctest's closing summary.
  if [ "$rc" -ne 0 ]; then
    grep -v -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed|^ +Start +[0-9]+:' "$log" | tail -n 200
  else
    sed -n '/tests passed/,$p' "$log"
  fi
  [ "$rc" -eq 0 ] || fail_run
  record_summary "$dir" "$log"
}

run_suite() {
  local dir=$1
  begin "$dir"
  build_folder "$@" || return 0
  in_background test_folder "$dir"
}

# The benchmarks build in build/ (bench below), so the plain build takes
# them when they run too, and nothing rebuilds build/ while its cases run.
plain_options=()
if wanted bench; then plain_options+=(-DQUOR_BENCH=ON); fi

# The serial path under Wine needs the 32-bit cross build: it has a suite of
# its own after that one.
export QUOR_CTEST_EXCLUDE='Wine(Mapped)?SerialPath'
if wanted build; then run_suite build "${plain_options[@]}"; fi
# Whether build/ was built by this run: then the suites that use it do not
# configure it again while its cases run.
plain_built=""
if wanted build && [ -f "$state/00-build/build_time" ]; then plain_built=yes; fi
flush
if wanted build-tsan; then
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_suite build-tsan -DQUOR_SANITIZE=thread
fi
flush
if wanted build-asan; then
  ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" \
    run_suite build-asan "-DQUOR_SANITIZE=address,undefined"
fi
flush
unset QUOR_CTEST_EXCLUDE

# Windows: one Wine prefix per build folder, booted once and kept up by a
# persistent wineserver for the whole suite, then shut down and removed: a
# prefix holds over a gigabyte of Wine's own files, and the serial path's
# cases that come next each boot one of their own.
windows_cases_end() {
  WINEPREFIX="$1" wineserver -k || true
  WINEPREFIX="$1" wineserver -w || true
  rm -rf "$1"
}
windows_cases() {
  WINEPREFIX="$2" WINEDEBUG=-all test_folder "$1"
  windows_cases_end "$2"
}
run_windows_suite() {
  local dir=$1 arch=$2 lacking=()
  shift 2
  begin "$dir"
  command -v "$arch-w64-mingw32-g++-posix" >/dev/null || lacking+=("mingw-w64 for $arch ($arch-w64-mingw32-g++-posix)")
  command -v wine >/dev/null || lacking+=("wine")
  if [ ${#lacking[@]} -gt 0 ]; then missing "$dir" "${lacking[*]}"; return; fi
  local prefix
  prefix="$(pwd)/$dir/wineprefix"
  mkdir -p "$dir"
  WINEPREFIX="$prefix" WINEDEBUG=-all wineboot -i >"$dir/wineboot.log" 2>&1 || true
  WINEPREFIX="$prefix" wineserver -p || true  # already up: fine
  WINEPREFIX="$prefix" WINEDEBUG=-all build_folder "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-$arch.cmake "$@" ||
    { windows_cases_end "$prefix"; return 0; }
  in_background windows_cases "$dir" "$prefix"
}

if wanted build-win32; then run_windows_suite build-win32 i686; fi
flush
# The 64-bit DLL runs the tests labelled win64: the Windows-side ones
# (exports, the loading client, the platform layer, the simulator session)
# and the engine's; the whole protocol suite runs in the 32-bit build, the
# shipped one.
# Its folder builds only the programs of those tests.
if wanted build-win64; then QUOR_CTEST_LABEL=win64 run_windows_suite build-win64 x86_64 -DQUOR_TEST_LABEL=win64; fi
flush

# The serial path under Wine: build/'s simulator server and driver against
# the 32-bit DLL built above. The Linux suites leave those cases out.
wine_serial_cases() {
  local bin=$1 log=build/ctest-wine-serial.log rc=0
  echo "=== serial path under Wine (build/ with $bin/) ==="
  QUOR_WIN32_BIN="$(pwd)/$bin" ctest --test-dir build -R 'Wine(Mapped)?SerialPath' -j "$test_jobs" --output-on-failure \
    --timeout 600 >"$log" 2>&1 || rc=$?
  grep -v -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed' "$log" | tail -n 60
  [ "$rc" -eq 0 ] || fail_run
  record_summary "serial path under Wine" "$log"
}
run_wine_serial_path() {
  local bin=build-win32/bin lacking=()
  begin wine-serial
  [ -f "$bin/QUORDLL.dll" ] && [ -f "$bin/line_client.exe" ] || lacking+=("the 32-bit cross build ($bin/)")
  [ -x build/tests/native/serial_path_test ] || lacking+=("the serial-path driver (build/)")
  [ -f build/tests/native/preload/lib/i386-linux-gnu/libquor_modem.so ] ||
    lacking+=("the 32-bit preload library (gcc-multilib)")
  if [ ${#lacking[@]} -gt 0 ]; then missing "serial path under Wine" "${lacking[*]}"; return; fi
  in_background wine_serial_cases "$bin"
}

if wanted wine-serial; then run_wine_serial_path; fi

# The project as its users get it: installed, consumed by CMake and
# pkg-config, packaged for Debian, the Python package installed offline, the
# Windows layout; and the README's two commands in either order.
packaging_checks() {
  local log=build/packaging.log rc=0
  echo "=== packaging (build/, build-win32/) ==="
  : >"$log"
  bash tests/packaging/check.sh build >>"$log" 2>&1 || rc=1
  bash tests/packaging/configure_order.sh >>"$log" 2>&1 || rc=1
  bash tests/packaging/check_windows.sh build-win32 >>"$log" 2>&1 || rc=1
  if [ "$rc" -eq 0 ]; then grep 'packaging: ' "$log"; else grep -v '^ok: ' "$log" | tail -n 80; fail_run; fi
  local passed failed
  passed=$(grep -c '^ok: ' "$log" || true) failed=$(grep -c '^FAILED' "$log" || true)
  [ "$rc" -eq 0 ] || [ "$failed" -gt 0 ] || failed=1
  note counts "$passed $failed 0"
  note summary "packaging: $passed passed, $failed failed"
}
run_packaging() {
  local lacking=() tool
  begin packaging
  for tool in dpkg-deb dpkg-shlibdeps pkg-config help2man man readelf cc; do
    command -v "$tool" >/dev/null || lacking+=("$tool")
  done
  echo 'int main(void) { return 0; }' | cc -m32 -x c - -o /dev/null 2>/dev/null || lacking+=("gcc-multilib")
  /usr/bin/python3 -c 'import venv, ensurepip, setuptools, wheel' 2>/dev/null ||
    lacking+=("python3-venv, python3-setuptools and python3-wheel")
  [ -f build/CMakeCache.txt ] || lacking+=("the plain build (build/)")
  [ -f build-win32/bin/QUORDLL.dll ] || lacking+=("the 32-bit cross build (build-win32/)")
  if [ ${#lacking[@]} -gt 0 ]; then missing packaging "${lacking[*]}"; return; fi
  # Up to date with this checkout when this suite runs alone.
  local begun=$SECONDS
  if [ -z "$plain_built" ]; then
    if ! { cmake -S . -B build "${plain_options[@]}" && "${background_priority[@]}" cmake --build build -j "$jobs"; } \
         >build/packaging-build.log 2>&1; then
      echo "=== packaging ==="; tail -n 60 build/packaging-build.log; echo "build failed in build"; fail_run
      note summary "packaging: build failed"; return
    fi
    note build_time $((SECONDS - begun))
  fi
  in_background packaging_checks
}

if wanted packaging; then run_packaging; fi
flush

# Fuzzing: every target a bounded run with clang's libFuzzer, all at once,
# starting from the corpus kept in tests/fuzz/corpus (which is only read;
# new inputs and crash artifacts go to build-fuzz/). QUOR_FUZZ_SECONDS sets
# the length of each run.
fuzz_runs() {
  local dir=$1 seconds=$2 pids=() names=() corpus name
  echo "=== $dir: runs ==="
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
      tail -n 40 "$dir/$name.log"; echo "fuzz $name failed (inputs in $dir/artifacts)"; fail_run
    fi
  done
}
run_fuzz() {
  local dir=build-fuzz seconds=${QUOR_FUZZ_SECONDS:-60}
  begin fuzz
  if ! command -v clang++ >/dev/null; then missing "$dir" "clang"; return; fi
  echo "=== $dir ==="
  mkdir -p "$dir/artifacts"
  local begun=$SECONDS
  if ! { CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUOR_WERROR=ON \
           -DQUOR_FUZZ=ON && "${background_priority[@]}" cmake --build "$dir" -j "$jobs" --target fuzz_all; } \
         >"$dir/build.log" 2>&1; then
    tail -n 60 "$dir/build.log"; echo "build failed in $dir"; fail_run; return
  fi
  note build_time $((SECONDS - begun))
  in_background fuzz_runs "$dir" "$seconds"
}

# Benchmarks, once and briefly, so that they keep building and running
# (all at once: their figures here only show that they run); bench/README.md
# says how to make the full runs behind its figures.
bench_runs() {
  local dir=$1 bench pids=() names=()
  echo "=== benchmarks ($dir): runs ==="
  for bench in "$dir"/bench/*_bench; do
    "$bench" --benchmark_min_time=0.01 >"$dir/$(basename "$bench").log" 2>&1 &
    pids+=($!); names+=("$(basename "$bench")")
  done
  for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
      tail -n 40 "$dir/${names[$i]}.log"; echo "${names[$i]} failed"; fail_run
    fi
  done
  echo "benchmarks ran: ${#names[@]}"
}
run_bench() {
  local dir=build
  begin bench
  echo "=== benchmarks ($dir) ==="
  local begun=$SECONDS
  if [ -z "$plain_built" ]; then
    if ! { cmake -S . -B "$dir" -DQUOR_BENCH=ON && "${background_priority[@]}" cmake --build "$dir" -j "$jobs"; } \
         >"$dir/bench-build.log" 2>&1; then
      tail -n 60 "$dir/bench-build.log"; echo "benchmark build failed"; fail_run; return
    fi
    note build_time $((SECONDS - begun))
  fi
  in_background bench_runs "$dir"
}

if wanted fuzz; then run_fuzz; fi
flush
if wanted bench; then run_bench; fi
flush all

# Read back what every suite found.
total_passed=0 total_failed=0 total_skipped=0 summaries=() times=() slowest=()
for suite in "${suites[@]}"; do
  dir=$state/$suite name=$(cat "$dir/name")
  [ -f "$dir/failed" ] && status=1
  if [ -f "$dir/counts" ]; then
    while read -r passed failed skipped; do
      total_passed=$((total_passed + passed)) total_failed=$((total_failed + failed))
      total_skipped=$((total_skipped + skipped))
    done <"$dir/counts"
  fi
  [ -f "$dir/summary" ] && mapfile -t -O ${#summaries[@]} summaries <"$dir/summary"
  build=- tests=- ended=-
  [ -f "$dir/build_time" ] && build=$(minutes "$(cat "$dir/build_time")")
  [ -f "$dir/test_time" ] && tests=$(minutes "$(cat "$dir/test_time")")
  [ -f "$dir/ended" ] && ended=$(minutes "$(cat "$dir/ended")")
  times+=("$(printf '%-12s %7s %7s %9s' "$name" "$build" "$tests" "$ended")")
  if [ -f "$dir/slowest" ]; then
    slowest+=("$name:")
    while read -r line; do slowest+=("  $line"); done <"$dir/slowest"
  fi
done

echo "=== slowest cases ==="
printf '%s\n' "${slowest[@]}"
echo "=== times (minutes; cases of one suite run while the next builds) ==="
printf '%-12s %7s %7s %9s\n' suite build cases 'ended at'
printf '%s\n' "${times[@]}"
echo "all: $(minutes $((SECONDS - started))) with $jobs processors, $test_jobs cases at once"
echo "=== summary ==="
printf '%s\n' "${summaries[@]}"
echo "total: $total_passed passed, $total_failed failed, $total_skipped skipped"
exit $status
