#!/usr/bin/env bash
# Station mode of acquire on the simulator: one schema-valid N42 file per
# cycle of 1 s, each with its own start, live and real time, and a SIGKILL
# and a restart lose or write over none of them.
# cycles.sh QUORCTL SCHEMA WORK
set -euo pipefail
quorctl=$1 schema=$2 work=$3
rm -rf "$work" && mkdir -p "$work"
archive=$work/archive out=$work/out.txt err=$work/err.txt
: >"$out"

start() { "$quorctl" set gain=256 then acquire --cycle 1s --archive "$archive" >>"$out" 2>>"$err" & pid=$!; }
saved() { grep -c '^cycle saved: ' "$out" || true; }
wait_saved() {  # at least $1 cycles saved, within 60 s (5x what it needs)
  for _ in $(seq 600); do [ "$(saved)" -ge "$1" ] && return 0; sleep 0.1; done
  echo "FAIL: $(saved) cycles saved, $1 expected"; cat "$err"; exit 1
}

start; wait_saved 3
kill -KILL "$pid"; wait "$pid" || true
before=$(cd "$archive" && sha256sum -- *.n42)
start; wait_saved 6
kill -TERM "$pid"
code=0; wait "$pid" || code=$?
[ "$code" -eq 0 ] || { echo "FAIL: exit $code after SIGTERM"; cat "$err"; exit 1; }

fail=0
# Every cycle said saved is there, and nothing else.
names=$(sed -n 's/^cycle saved: \([^ ]*\) .*/\1/p' "$out" | sort)
files=$(cd "$archive" && ls)
[ "$names" = "$files" ] || { echo "FAIL: files and saved cycles differ"; diff <(echo "$names") <(echo "$files") || true; fail=1; }
[ "$(echo "$files" | wc -l)" -ge 6 ] || { echo "FAIL: fewer than 6 files"; fail=1; }
# Those of the first run are as they were.
(cd "$archive" && echo "$before" | sha256sum --quiet -c) || { echo "FAIL: a file of the first run changed"; fail=1; }
ms() {  # PT1.234S -> 1234
  local s=${1#PT}; s=${s%S}; local whole=${s%%.*} frac=000
  [[ "$s" == *.* ]] && frac="${s#*.}000"
  echo $((10#$whole * 1000 + 10#${frac:0:3}))
}
epoch_ms() { date -d "$1" +%s%3N; }
last_end=0
for f in $(cd "$archive" && ls); do
  xmllint --noout --schema "$schema" "$archive/$f" 2>"$work/xmllint.txt" ||
    { echo "FAIL: $f"; cat "$work/xmllint.txt"; fail=1; }
  text=$(cat "$archive/$f")
  start_iso=$(sed -n 's:.*<StartDateTime>\(.*\)</StartDateTime>.*:\1:p' <<<"$text")
  real=$(ms "$(sed -n 's:.*<RealTimeDuration>\(.*\)</RealTimeDuration>.*:\1:p' <<<"$text")")
  live=$(ms "$(sed -n 's:.*<LiveTimeDuration>\(.*\)</LiveTimeDuration>.*:\1:p' <<<"$text")")
  begin=$(epoch_ms "$start_iso")
  # The name is the start; cycles follow one another without overlapping.
  stamp=$(date -u -d "$start_iso" +%Y%m%dT%H%M%S).${start_iso: -4:3}Z
  [[ "$f" == *"$stamp"* ]] || { echo "FAIL: $f does not name its start $start_iso"; fail=1; }
  [ "$live" -le "$real" ] && [ "$live" -gt 0 ] || { echo "FAIL: $f live $live ms, real $real ms"; fail=1; }
  [ "$real" -le 5000 ] || { echo "FAIL: $f real $real ms for a 1 s cycle"; fail=1; }
  [ "$begin" -ge $((last_end - 50)) ] || { echo "FAIL: $f starts before the cycle before ended"; fail=1; }
  last_end=$((begin + real))
done
# Cycles before the kill and after the restart: all full cycles but the
# one a signal cut short.
full=$(for f in $files; do ms "$(sed -n 's:.*<RealTimeDuration>\(.*\)</RealTimeDuration>.*:\1:p' "$archive/$f")"; done |
       awk '$1 >= 1000' | wc -l)
[ "$full" -ge 5 ] || { echo "FAIL: $full cycles of 1 s"; fail=1; }
[ "$fail" -eq 0 ] && echo "cycles: $(echo "$files" | wc -l) files, all valid"
exit "$fail"
