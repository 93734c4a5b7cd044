#!/usr/bin/env bash
# Station mode of serve against an analyser that outlives quorctl: the
# simulator on a pseudo-terminal, reached through the kernel's tty layer, in
# block mode (woken by each quorctl run).
# quorctl is killed with SIGKILL while a cycle runs and started again; that
# cycle is measured on to its end and saved with its own start, so the time
# quorctl was away is in a cycle. The files are one per cycle, schema-valid,
# named by their starts, back to back, and none is written over.
# restart.sh QUORCTL SIM_SERVER PRELOAD_ROOT SCHEMA WORK
set -euo pipefail
quorctl=$1 sim_server=$2 preload=$3 schema=$4 work=$5
rm -rf "$work" && mkdir -p "$work"
archive=$work/archive err=$work/err.txt
: >"$err"

coproc SIM { exec "$sim_server" --share "$work/lines" --options mode=block; }
sim=$SIM_PID
pid=
trap 'kill -KILL $pid $sim 2>/dev/null || true' EXIT
read -r ready slave <&"${SIM[0]}"
[ "$ready" = ready ] || { echo "FAIL: the simulator did not start"; exit 1; }
q() {  # exec: in the background, $! is quorctl itself
  LD_PRELOAD="$preload/\$LIB/libquor_modem.so" QUOR_LINE_SHARE="$work/lines" \
    ASAN_OPTIONS="verify_asan_link_order=0:${ASAN_OPTIONS:-}" exec "$quorctl" --device "$slave" --power-up "$@"
}
ms_now() { date +%s%3N; }
until_true() {  # the command is true within 60 s (5x what it needs)
  for _ in $(seq 300); do eval "$1" && return 0; sleep 0.2; done
  echo "FAIL: never true: $1"; cat "$err"; exit 1
}
status() { curl -sf "http://127.0.0.1:$port/api/status" | jq -r "$1"; }
serve() {  # $1: the run; then what comes before serve
  local run=$1; shift
  q "$@" serve --listen 127.0.0.1:0 --cycle 2s --archive "$archive" >"$work/out$run.txt" 2>>"$err" & pid=$!
  until_true "grep -q '^serving' '$work/out$run.txt'"
  port=$(sed -n 's|.*http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$work/out$run.txt")
}

serve 1 set gain=256 then
# Two cycles saved, then a kill early in the third, well before its end.
until_true '[ "$(status .station.cycles_saved)" -ge 2 ] && [ "$(status .acquiring)" = true ] &&
            [ "$(status ".real_s < 1")" = true ]'
killed=$(ms_now)
kill -KILL "$pid"; wait "$pid" 2>/dev/null || true
before=$(cd "$archive" && sha256sum -- *)
sleep 2
restarted=$(ms_now)
serve 2
until_true 'grep -q "holds a cycle not saved" "$err" && [ "$(status .station.cycles_saved)" -ge 2 ]'
kill -TERM "$pid"
code=0; wait "$pid" || code=$?
[ "$code" -eq 0 ] || { echo "FAIL: exit $code after SIGTERM"; cat "$err"; exit 1; }

fail=0
(cd "$archive" && echo "$before" | sha256sum --quiet -c) || { echo "FAIL: a file of the first run changed"; fail=1; }
ms() {  # PT1.234S -> 1234
  local s=${1#PT}; s=${s%S}; local whole=${s%%.*} frac=000
  [[ "$s" == *.* ]] && frac="${s#*.}000"
  echo $((10#$whole * 1000 + 10#${frac:0:3}))
}
field() { sed -n "s:.*<$1>\(.*\)</$1>.*:\1:p" "$2"; }
files=$(cd "$archive" && ls)
[ "$(echo "$files" | grep -vc '\.n42$')" = 0 ] || { echo "FAIL: not only cycle files: $files"; fail=1; }
[ "$(echo "$files" | wc -l)" -ge 5 ] || { echo "FAIL: fewer than 5 files: $files"; fail=1; }
last_end=0 spans_the_kill=0
for f in $files; do
  xmllint --noout --schema "$schema" "$archive/$f" 2>"$work/xmllint.txt" ||
    { echo "FAIL: $f"; cat "$work/xmllint.txt"; fail=1; }
  start_iso=$(field StartDateTime "$archive/$f")
  begin=$(date -d "$start_iso" +%s%3N) real=$(ms "$(field RealTimeDuration "$archive/$f")")
  stamp=$(date -u -d "$start_iso" +%Y%m%dT%H%M%S).${start_iso: -4:3}Z
  [[ "$f" == *"$stamp"* ]] || { echo "FAIL: $f does not name its start $start_iso"; fail=1; }
  [ "$begin" -ge $((last_end - 50)) ] || { echo "FAIL: $f starts before the cycle before ended"; fail=1; }
  if [ "$begin" -le "$killed" ] && [ $((begin + real)) -ge "$restarted" ]; then
    spans_the_kill=1
    grep -q 'while it ran' "$archive/$f" || { echo "FAIL: $f does not say how its start was found"; fail=1; }
  fi
  last_end=$((begin + real))
done
[ "$spans_the_kill" = 1 ] || { echo "FAIL: no cycle holds the time quorctl was away"; fail=1; }
[ "$fail" -eq 0 ] && echo "restart: $(echo "$files" | wc -l) files, all valid, one across the kill"
exit "$fail"
