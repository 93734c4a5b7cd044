#!/usr/bin/env bash
# Station mode of serve on a full disk: a tmpfs of its own (in a private
# mount namespace: run under unshare -rm), filled before the station starts.
# The failure shows on the page's status, in the metrics and in the log; the
# station measures on, and once there is room every cycle kept is saved.
# full_disk.sh QUORCTL SCHEMA WORK
set -euo pipefail
quorctl=$1 schema=$2 work=$3
rm -rf "$work" && mkdir -p "$work/archive"
archive=$work/archive err=$work/err.txt
mount -t tmpfs -o size=512k tmpfs "$archive"
dd if=/dev/zero of="$archive/filler" bs=4k 2>/dev/null || true  # until the disk is full

"$quorctl" set gain=256 then serve --listen 127.0.0.1:0 --cycle 1s --archive "$archive" >"$work/out.txt" 2>"$err" &
pid=$!
trap 'kill -KILL $pid 2>/dev/null || true' EXIT
for _ in $(seq 100); do grep -q '^serving' "$work/out.txt" && break; sleep 0.1; done
port=$(sed -n 's|.*http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$work/out.txt")
[ -n "$port" ] || { echo "FAIL: serve did not start"; cat "$err"; exit 1; }
metric() { curl -sf "http://127.0.0.1:$port/metrics" | sed -n "s/^$1 //p"; }
status() { curl -sf "http://127.0.0.1:$port/api/status" | jq -r "$1"; }
until_true() {  # the command is true within 60 s
  for _ in $(seq 300); do eval "$1" && return 0; sleep 0.2; done
  echo "FAIL: never true: $1"; cat "$err"; exit 1
}

until_true '[ "$(metric quor_station_archive_failing)" = 1 ] && [ "$(metric quor_station_cycles_waiting)" -ge 3 ]'
fail=0
[ "$(status .station.failing)" = true ] || { echo "FAIL: the status does not show the failure"; fail=1; }
status .station.error | grep -q 'No space left' || { echo "FAIL: status error: $(status .station.error)"; fail=1; }
grep -q 'archive: cannot save .*No space left on device' "$err" || { echo "FAIL: nothing in the log"; cat "$err"; fail=1; }
[ "$(ls "$archive")" = filler ] || { echo "FAIL: something was left in the full archive: $(ls "$archive")"; fail=1; }
# It goes on measuring: cycles still end and wait.
waiting=$(metric quor_station_cycles_waiting)
until_true '[ "$(metric quor_station_cycles_waiting)" -gt "$waiting" ]'
waiting=$(metric quor_station_cycles_waiting)

rm "$archive/filler"
until_true '[ "$(metric quor_station_archive_failing)" = 0 ] && [ "$(metric quor_station_cycles_waiting)" = 0 ]'
grep -q 'archive: saving again' "$err" || { echo "FAIL: the recovery is not logged"; fail=1; }
[ "$(status .station.failing)" = false ] || { echo "FAIL: the status still shows a failure"; fail=1; }
saved=$(metric quor_station_cycles_saved_total)
files=$(ls "$archive" | wc -l)
later=$(metric quor_station_cycles_saved_total)  # a cycle may end meanwhile
[ "$saved" -ge "$waiting" ] && [ "$files" -ge "$saved" ] && [ "$files" -le "$later" ] ||
  { echo "FAIL: $waiting cycles waited, $saved saved, $files files"; fail=1; }
for f in "$archive"/*.n42; do
  xmllint --noout --schema "$schema" "$f" 2>"$work/xmllint.txt" || { echo "FAIL: $f"; cat "$work/xmllint.txt"; fail=1; }
done
kill -TERM "$pid"
code=0; wait "$pid" || code=$?
trap - EXIT
[ "$code" -eq 0 ] || { echo "FAIL: exit $code after SIGTERM"; fail=1; }
[ "$fail" -eq 0 ] && echo "full disk: $waiting cycles kept while full, $files files once there was room"
exit "$fail"
