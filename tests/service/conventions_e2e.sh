#!/usr/bin/env bash
# The conventions on the service's port, with grpcurl and curl against the
# real service and no schema file: reflection (v1 and v1alpha), the health
# service (Check and Watch) and /metrics. HEALTH names the status the
# database's reachability should give (SERVING by default).
# Runs under tests/service/with_service.sh.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
grpcurl="$here/../../.local/bin/grpcurl"
[ -x "$grpcurl" ] || { echo "grpcurl is not installed: run scripts/setup"; exit 1; }
addr="${BASE_URL#http://}"
want="${HEALTH:-SERVING}"
fails=0
check() {  # check NAME PATTERN -- command...
  local name="$1" pattern="$2" out
  shift 3
  out="$("$@" 2>&1)"
  if grep -qzE -- "$pattern" <<<"$out"; then echo "ok   $name"; else echo "FAIL $name: $out"; fails=$((fails + 1)); fi
}
g() { timeout 20 "$grpcurl" -plaintext "$@"; }

check "list (v1)" 'etl_load\.v1\.EtlLoadService.*grpc\.health\.v1\.Health' -- g "$addr" list
check "list (v1alpha)" 'etl_load\.v1\.EtlLoadService' -- g -use-reflection=true "$addr" list
check "describe a procedure" 'rpc EtlBatchLoad \( \.etl_load\.v1\.EtlBatchLoadRequest \) returns \( stream' -- \
  g "$addr" describe etl_load.v1.EtlLoadService
check "describe a message" 'message EtlRunRequest' -- g "$addr" describe etl_load.v1.EtlRunRequest
check "unknown symbol" 'not found' -- g "$addr" describe no.such.Thing
check "health check" "\"status\": \"$want\"" -- g "$addr" grpc.health.v1.Health/Check
check "health check of the service" "\"status\": \"$want\"" -- \
  g -d '{"service":"etl_load.v1.EtlLoadService"}' "$addr" grpc.health.v1.Health/Check
check "health check of an unknown service" 'NotFound' -- g -d '{"service":"nope"}' "$addr" grpc.health.v1.Health/Check
check "health watch" "\"status\": \"$want\"" -- g -max-time 2 "$addr" grpc.health.v1.Health/Watch
# A call through reflection alone, then the counters it left.
g -d '{}' "$addr" etl_load.v1.EtlLoadService/EtlRunOption >/dev/null 2>&1
metrics="$(curl -s "$BASE_URL/metrics")"
check "metrics: requests" 'tarnway_rpc_requests_total\{procedure="/grpc.health.v1.Health/Check",protocol="grpc",code="ok"\} [1-9]' -- \
  printf %s "$metrics"
check "metrics: pool and runs" 'tarnway_db_pool_in_use [0-9]+.*tarnway_db_pool_waiting 0.*tarnway_runs_queued 0.*tarnway_runs_running 0' -- \
  printf %s "$metrics"
for family in "tarnway_rpc_requests_total counter" "tarnway_rpc_open_streams gauge" "tarnway_tables_total counter" \
  "tarnway_rows_staged_total counter" "tarnway_fetch_retries_total counter" "tarnway_lake_duration_seconds histogram"; do
  check "metrics: $family" "# TYPE $family" -- printf %s "$metrics"
done
check "metrics: content type" 'text/plain; version=0\.0\.4' -- curl -s -o /dev/null -D - "$BASE_URL/metrics"
[ "$fails" = 0 ] || exit 1
echo ok
