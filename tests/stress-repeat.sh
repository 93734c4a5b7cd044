#!/usr/bin/env bash
# Repeats test cases many times under load and counts how each run ended:
# passed, failed, skipped, hung (the test had finished, the process had not
# ended GRACE seconds later), crashed (the test had passed, then its process
# ended with an error) or timed out (still running at the case's ctest time
# limit). Not part of the default run; see tests/README.md.
#
#   bash tests/stress-repeat.sh [-n N] [-j J] [-c CPUS] [-s SUITES] [-R REGEX] [-g GRACE] [-o DIR] [-b]
#
#   -n N       runs of every case (default 10)
#   -j J       runs at once (default 4)
#   -c CPUS    CPU list every run is pinned to, as taskset takes it (default 0,1)
#   -s SUITES  comma-separated, from: win32 (every case of the 32-bit Windows
#              build under Wine), plain, tsan (the timing-sensitive programs of
#              the plain and ThreadSanitizer builds), wine-exit (Wine's process
#              exit with threads still ending, without the library:
#              tests/windows/exit_race.c, as it is and with the threads joined);
#              default win32,plain,tsan
#   -R REGEX   only the cases whose ctest name matches
#   -g GRACE   seconds a finished test may take to end its process (default 30;
#              the Windows runner reports it, elsewhere 30 s more are given)
#   -o DIR     the results, and in DIR/runs the logs of the runs that did not
#              pass (default build-stress/)
#   -b         run the builds as they are, without bringing them up to date
#
# Build folders are those of tests/run-all.sh (build-win32/, build/,
# build-tsan/), configured and brought up to date first unless -b. The
# threads of a run that does not end go to its log before it is killed
# (tests/windows/wine-threads.sh for Windows programs, gdb for the others).
# The exit status is 0 only when every run passed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

runs=10 width=4 cpus=0,1 suites=win32,plain,tsan regex="" grace=30 out=build-stress rebuild=1
while getopts "n:j:c:s:R:g:o:bh" opt; do
  case $opt in
    n) runs=$OPTARG ;; j) width=$OPTARG ;; c) cpus=$OPTARG ;; s) suites=$OPTARG ;;
    R) regex=$OPTARG ;; g) grace=$OPTARG ;; o) out=$OPTARG ;; b) rebuild=0 ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 2 ;;
  esac
done
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -rf "$out/cases" "$out/runs" "$out/results"
mkdir -p "$out/cases" "$out/runs"
: >"$out/results"

# The programs whose cases bound times or depend on threads meeting in time.
timing_programs='packet_test|reception_test|status_test|sim_link_test|state_test|engine_test|watchdog_test|'
timing_programs+='requests_test|micro_clock_test|user_scenario_test|load_test|baud_packet_test|sequences_test|'
timing_programs+='commands_test|spectrum_test|inprocess_read_test|port_linux_test'

build() {  # dir, cmake options...
  local dir=$1; shift
  if [ "$rebuild" = 0 ]; then
    [ -f "$dir/CTestTestfile.cmake" ] && return
    echo "-b: no build in $dir"; exit 1
  fi
  mkdir -p "$dir"
  if ! { cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUOR_WERROR=ON "$@" &&
         cmake --build "$dir" -j 6; } >"$dir/stress-build.log" 2>&1; then
    tail -n 40 "$dir/stress-build.log"; echo "build failed in $dir"; exit 1
  fi
}

# Writes one file per case into $out/cases: line 1 the suite, the name, the
# working folder, the time limit, the pass and skip patterns and whether
# the case is meant to fail; then the command, one argument a line.
list_cases() {  # suite dir program-pattern
  ctest --test-dir "$2" --show-only=json-v1 ${regex:+-R "$regex"} |
    python3 -c '
import json, os, re, sys
suite, programs, folder = sys.argv[1], re.compile(sys.argv[2]), sys.argv[3]
n = len(os.listdir(folder))
for test in json.load(sys.stdin)["tests"]:
    command = test.get("command")
    if not command or not any(programs.search(os.path.basename(a)) for a in command):
        continue
    props = {p["name"]: p["value"] for p in test.get("properties", [])}
    # grep takes a line at a time: a closing newline of a pattern becomes "$".
    patterns = lambda key: "\x1f".join(re.sub("\n$", "$", v) for v in props.get(key, []))
    meta = [suite, test["name"], props.get("WORKING_DIRECTORY", os.getcwd()),
            str(int(props.get("TIMEOUT", 1500))), patterns("PASS_REGULAR_EXPRESSION"),
            patterns("SKIP_REGULAR_EXPRESSION"), "1" if props.get("WILL_FAIL") else "0"]
    if props.get("ENVIRONMENT"):
        command = ["env"] + props["ENVIRONMENT"] + command
    if any("\n" in a for a in command + meta[:4]):
        continue
    with open(os.path.join(folder, "%05d" % n), "w") as f:
        f.write("\x1e".join(meta).replace("\n", "\\n") + "\n" + "\n".join(command) + "\n")
    n += 1
' "$1" "$3" "$out/cases"
}

# The threads of a run that does not end, into its log.
print_threads() {  # pid log program-path suite
  local pid=$1 log=$2 program=$3 suite=$4
  {
    echo "=== threads after $(($(date +%s) - started)) s (pid $pid) ==="
    if [ "$suite" = win32 ] || [ "$suite" = wine-exit ]; then
      bash tests/windows/wine-threads.sh "$pid" "$program"
    else
      timeout 120 gdb -p "$pid" -batch -ex 'info threads' -ex 'thread apply all bt 30' 2>&1 | grep -v '^\[New LWP'
    fi
  } >>"$log" 2>&1
}

# Runs one case once; appends "outcome<TAB>seconds<TAB>suite<TAB>name<TAB>log" to the results.
run_case() {  # case-file round
  local file=$1 round=$2 meta suite name dir limit pass skip willfail
  local -a command
  IFS= read -r meta <"$file"
  IFS=$'\x1e' read -r suite name dir limit pass skip willfail <<<"$meta"
  mapfile -t command < <(tail -n +2 "$file")
  local log="$out/runs/$(basename "$file")-$round.log" program started
  program=$(printf '%s\n' "${command[@]}" | grep -m1 -E '\.exe$|_test$' || echo "${command[0]}")
  started=$(date +%s)
  (cd "$dir" && exec taskset -c "$cpus" "${command[@]}") >"$log" 2>&1 &
  local pid=$! finished="" outcome="" now
  while kill -0 "$pid" 2>/dev/null; do
    sleep 0.5
    now=$(date +%s)
    if [ -z "$finished" ] && grep -q -E '^\[==========\] [0-9]+ tests? from .* ran\.' "$log"; then
      finished=$now
    fi
    # The Windows runner (tests/windows/wine-run.sh) reports first; this is for the rest.
    if [ -n "$finished" ] && ((now - finished >= grace + 30)); then outcome=hung; fi
    if ((now - started >= limit)); then outcome=timeout; fi
    if [ -n "$outcome" ]; then
      echo "=== $outcome: $name ===" >>"$log"
      print_threads "$pid" "$log" "$program" "$suite"
      kill -KILL "$pid" 2>/dev/null || true
      break
    fi
  done
  local rc=0
  wait "$pid" || rc=$?
  if [ -z "$outcome" ]; then
    outcome=failed
    if grep -q '^wine-run: the tests ended, and the process had not ended' "$log"; then
      outcome=hung
    elif grep -q '^wine-run: the tests passed, then the process failed in its exit' "$log"; then
      outcome=crashed
    # Wine writes the console's line ends as CR LF.
    elif [ -n "$skip" ] && tr -d '\r' <"$log" | grep -q -E "${skip//$'\x1f'/|}"; then
      outcome=skipped
    elif [ -n "$pass" ]; then
      tr -d '\r' <"$log" | grep -q -E "${pass//$'\x1f'/|}" && outcome=passed
    elif { [ "$willfail" = 1 ] && [ "$rc" -ne 0 ]; } || { [ "$willfail" = 0 ] && [ "$rc" -eq 0 ]; }; then
      outcome=passed
    elif grep -q '^\[  PASSED  \]' "$log" && ! grep -q '^\[  FAILED  \]' "$log"; then
      outcome=crashed
      echo "=== the test passed, then its process ended with status $rc ===" >>"$log"
    fi
  fi
  [ "$outcome" = passed ] && rm -f "$log"
  [ -f "$log" ] && echo "=== $outcome, status $rc ===" >>"$log"
  printf '%s\t%s\t%s\t%s\t%s\n' "$outcome" "$(($(date +%s) - started))" "$suite" "$name" "$log" >>"$out/results"
}

# The 32-bit Windows build, in its Wine prefix kept up by a persistent wineserver.
windows_build() {
  [ -n "${windows_built:-}" ] && return
  windows_built=1
  if ! command -v i686-w64-mingw32-g++-posix >/dev/null || ! command -v wine >/dev/null; then
    echo "$suite: mingw-w64 (i686) or wine not installed (.ci/install-deps)"; exit 1
  fi
  export WINEPREFIX="$root/build-win32/wineprefix" WINEDEBUG=-all
  mkdir -p build-win32
  wineboot -i >build-win32/wineboot.log 2>&1 || true
  wineserver -p || true  # already up: fine
  build build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake
}

IFS=, read -r -a chosen <<<"$suites"
for suite in "${chosen[@]}"; do
  case $suite in
    win32) windows_build; list_cases win32 build-win32 . ;;
    wine-exit)
      windows_build
      for how in "" join; do
        file=$out/cases/$(printf '%05d' "$(ls "$out/cases" | wc -l)")
        { printf '%s\x1e' wine-exit "exit_race 8${how:+ $how}" "$root" 60 "" "" 0 | sed 's/\x1e$//'; echo
          printf '%s\n' env "WINEPREFIX=$WINEPREFIX" WINEDEBUG=-all wine "$root/build-win32/bin/exit_race.exe" 8 $how
        } >"$file"
      done ;;
    plain) build build; list_cases plain build "^($timing_programs)\$" ;;
    tsan) build build-tsan -DQUOR_SANITIZE=thread; list_cases tsan build-tsan "^($timing_programs)\$" ;;
    *) echo "unknown suite: $suite"; exit 2 ;;
  esac
done
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" QUOR_EXIT_GRACE=$grace

mapfile -t cases < <(ls "$out/cases")
echo "${#cases[@]} cases, $runs runs each, $width at once on CPUs $cpus"
# Every run of every case, shuffled, dealt out to the parallel lanes.
for round in $(seq "$runs"); do
  for c in "${cases[@]}"; do echo "$out/cases/$c $round"; done
done | shuf >"$out/plan"
begin=$(date +%s)
for lane in $(seq 0 $((width - 1))); do
  awk -v j="$width" -v l="$lane" 'NR % j == l' "$out/plan" | while read -r file round; do
    run_case "$file" "$round"
  done &
done
wait
echo "took $(($(date +%s) - begin)) s"

# Counts per suite, then every case that did not always pass.
awk -F'\t' '
  { count[$3 "\t" $1]++; suites[$3]; if ($1 != "passed") { bad[$3 "\t" $4]; odd[$3 "\t" $4 "\t" $1]++ } }
  END {
    for (s in suites)
      printf "%s: %d passed, %d failed, %d hung, %d crashed after passing, %d timed out, %d skipped\n", s,
        count[s "\tpassed"], count[s "\tfailed"], count[s "\thung"], count[s "\tcrashed"],
        count[s "\ttimeout"], count[s "\tskipped"]
    for (k in bad) {
      line = ""
      for (o in odd) { split(o, p, "\t"); if (p[1] "\t" p[2] == k) line = line " " odd[o] " " p[3] }
      split(k, p, "\t"); printf "  %s %s:%s\n", p[1], p[2], line
    }
  }' "$out/results"
if awk -F'\t' '$1 != "passed" { bad = 1 } END { exit !bad }' "$out/results"; then
  echo "logs of the runs that did not pass: $out/runs/"
  exit 1
fi
