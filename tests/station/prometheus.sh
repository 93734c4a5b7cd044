#!/usr/bin/env bash
# Debian's Prometheus scrapes two servers on loopback, each on a simulated
# analyser of its own count rate and dead time, one of them a station; the
# values it holds are those the analysers show, and the alert rules load.
# prometheus.sh QUORCTL ALERTS WORK
set -euo pipefail
quorctl=$1 alerts=$2 work=$3
rm -rf "$work" && mkdir -p "$work"
pids=()
trap 'for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done' EXIT
fail=0
say() { echo "FAIL: $*"; fail=1; }

serve() {  # NAME SIM [OPTIONS...]: serves, and sets $port
  local name=$1 sim=$2; shift 2
  "$quorctl" --sim "$sim" serve --listen 127.0.0.1:0 "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  for _ in $(seq 100); do grep -q '^serving' "$work/$name.out" && break; sleep 0.1; done
  port=$(sed -n 's|.*http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$work/$name.out")
  [ -n "$port" ] || { echo "FAIL: $name did not start"; cat "$work/$name.err"; exit 1; }
}
serve a "channels=16384,rate=2000,dead=0.1" --cycle 2s --archive "$work/archive"; a=$port
serve b "channels=16384,rate=40000,dead=0.3"; b=$port
curl -sf -X POST -H 'Content-Type: application/json' -d '{"clear": true}' "http://127.0.0.1:$b/api/start" >/dev/null

web=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cp "$alerts" "$work/quor-alerts.yml"
cat >"$work/prometheus.yml" <<YML
global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files: [quor-alerts.yml]
scrape_configs:
  - job_name: quor
    static_configs:
      - targets: ["127.0.0.1:$a", "127.0.0.1:$b"]
YML
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
  --web.listen-address="127.0.0.1:$web" --log.level=warn >"$work/prometheus.log" 2>&1 &
pids+=($!)

query() {  # PromQL -> the value of its one series, or nothing
  curl -sf --get "http://127.0.0.1:$web/api/v1/query" --data-urlencode "query=$1" | jq -r '.data.result[0].value[1] // empty'
}
# Until both targets are up with a count rate, and a cycle of a is saved.
for _ in $(seq 300); do
  [ "$(query 'count(up{job="quor"} == 1)' 2>/dev/null)" = 2 ] &&
    [ "$(query 'count(quor_count_rate_per_second)' 2>/dev/null)" = 2 ] &&
    [ -n "$(query "quor_station_cycles_saved_total{instance=\"127.0.0.1:$a\"} >= 1" 2>/dev/null)" ] && break
  sleep 0.2
done

near() { awk -v x="$1" -v y="$2" -v r="$3" 'BEGIN { d = x - y; if (d < 0) d = -d; exit !(d <= r * (y < 0 ? -y : y) + 1e-9) }'; }
check() {  # NAME PORT RATE DEAD
  local name=$1 port=$2 rate=$3 dead=$4 target="instance=\"127.0.0.1:$2\"" status
  status=$(curl -sf "http://127.0.0.1:$port/api/status")
  local got_rate got_dead got_battery got_link
  got_rate=$(query "quor_count_rate_per_second{$target}")
  got_dead=$(query "quor_dead_time_ratio{$target}")
  got_battery=$(query "quor_battery_ratio{$target}")
  got_link=$(query "quor_link_state{$target,state=\"connected\"}")
  echo "$name: count rate $got_rate /s, dead time $got_dead, battery $got_battery, connected $got_link"
  [ "$got_link" = 1 ] && [ "$(jq -r .link.state <<<"$status")" = connected ] || say "$name link $got_link"
  # A loaded machine can hold reads off so long that serve gives no rate
  # for a while; it then says how uncertain its figures are.
  if [ "$(jq -r .count_rate_cps <<<"$status")" = null ]; then
    [ "$(jq -r '.counts_uncertainty_percent > 10' <<<"$status")" = true ] || say "$name no count rate: $status"
  else
    near "$got_rate" "$(jq -r .count_rate_cps <<<"$status")" 0.1 || say "$name count rate $got_rate, the analyser's $(jq -r .count_rate_cps <<<"$status")"
    near "$got_rate" "$rate" 0.2 || say "$name count rate $got_rate for a source of $rate"
  fi
  near "$got_dead" "$(jq -r '.dead_time_percent / 100' <<<"$status")" 0.1 || say "$name dead time $got_dead"
  near "$got_dead" "$dead" 0.15 || say "$name dead time $got_dead for $dead"
  [ "$got_battery" = "$(jq -r '.battery_percent / 100' <<<"$status")" ] || say "$name battery $got_battery"
}
check a "$a" 2000 0.1
check b "$b" 40000 0.3
saved=$(query "quor_station_cycles_saved_total{instance=\"127.0.0.1:$a\"}")
files=$(ls "$work/archive" | wc -l)
echo "a: cycles saved $saved, $files files"
[ -n "$saved" ] && [ "$saved" -ge 1 ] && [ "$saved" -le "$files" ] || say "cycles saved $saved, $files files"
[ -z "$(query "quor_station_cycles_saved_total{instance=\"127.0.0.1:$b\"}")" ] || say "b is no station"
# The alert rules are loaded and evaluate without error; none fires.
rules=$(curl -sf "http://127.0.0.1:$web/api/v1/rules")
[ "$(jq '[.data.groups[].rules[] | select(.health == "ok")] | length' <<<"$rules")" = 5 ] ||
  say "rules: $(jq -c '[.data.groups[].rules[] | {name, health, lastError}]' <<<"$rules")"
[ "$(curl -sf "http://127.0.0.1:$web/api/v1/alerts" | jq '.data.alerts | length')" = 0 ] || say "an alert is active"
[ "$fail" -eq 0 ] || { cat "$work/prometheus.log"; exit 1; }
echo "prometheus: both servers scraped, values as the analysers show"
