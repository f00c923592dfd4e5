#!/usr/bin/env bash
# The real service copying the whole catalogue from a source that is far away:
# tarnway-sim shaped as a wide-area Business Central (round trip, shared
# bandwidth, a production rate per request, an in-flight limit per token,
# gzip), full runs at MAX_CONCURRENT 1, 4, 8 and 16, each into a fresh
# throwaway database, each against the bound the source itself allows.
#   bench/wan/run.sh [ROWS_PER_TABLE]
# BENCH_CONCURRENCY="1 4 8 16" picks the settings; BENCH_GZIP=0 serves the
# pages plain (to compare bytes and CPU per page); BC_MAX_REQUESTS_IN_FLIGHT,
# when set, is passed to the service unchanged.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
rows=${1:-1000}
levels=${BENCH_CONCURRENCY:-1 4 8 16}
# The source: 40 ms round trip, 100 Mbit/s shared, 3,000 rows/s per request,
# 5 requests in flight per token, gzip.
latency_ms=40 mbit=100 rps=3000 in_flight=5
gzip_flag=--gzip page_kind=gzip
[ "${BENCH_GZIP:-1}" = 0 ] && gzip_flag= page_kind="plain pages"

build=build-bench-wan
cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWAY_TESTS=OFF -DTARNWAY_BENCH=OFF \
  -DTARNWAY_SANITIZE=OFF >/dev/null
targets="tarnway tarnway-db tarnway-kryx tarnway-sim"
# shellcheck disable=SC2086
ninja -C $build -j2 $targets >/dev/null || { ninja -C $build -j2 $targets; exit 1; }

tmp=$(mktemp -d /tmp/tarnway-bench-wan.XXXXXX)
pgdir=/tmp/tarnway-bench-wan-pg-$$
pgport=$((30000 + $$ % 10000))
sim_pid= svc_pid=
cleanup() {
  [ -n "$svc_pid" ] && kill "$svc_pid" 2>/dev/null && wait "$svc_pid" 2>/dev/null
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  tests/pg/pgtest.sh stop "$pgdir" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
conn=$(tests/pg/pgtest.sh start "$pgdir" "$pgport")
admin="host=$pgdir/sock port=$pgport dbname=postgres user=tarnway"
q() { psql "$conn" -qAtc "$1"; }

$build/tarnway-sim --listen 127.0.0.1:0 --flat --rows "$rows" --latency-ms $latency_ms --bandwidth-mbit $mbit \
  --rows-per-second $rps --max-in-flight $in_flight $gzip_flag >"$tmp/sim.out" 2>"$tmp/sim.err" &
sim_pid=$!
for _ in $(seq 100); do grep -q '^listening on' "$tmp/sim.out" && break; sleep 0.1; done
sim="http://$(sed -n 's/^listening on //p' "$tmp/sim.out")"
[ "$sim" != http:// ] || { cat "$tmp/sim.err"; exit 1; }

USER_KEY=$(openssl rand -base64 48 | tr -d '\n')
export USER_KEY
# shellcheck source=../../scripts/lib/service_env.sh
. scripts/lib/service_env.sh
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rpc() { curl -sf --noproxy '*' -X POST -H 'Content-Type: application/json' -d "$3" "$1/etl_load.v1.EtlLoadService/$2"; }
stat_of() { python3 -c 'import json,sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1" <"$tmp/stats.json"; }

echo "source: tarnway-sim --flat --rows $rows, ${latency_ms} ms round trip, $mbit Mbit/s shared, $rps rows/s per request,"
echo "        $in_flight requests in flight per token (429, Retry-After 1), $page_kind"
if [ -n "${BC_MAX_REQUESTS_IN_FLIGHT:-}" ]; then
  echo "service: BC_MAX_REQUESTS_IN_FLIGHT=$BC_MAX_REQUESTS_IN_FLIGHT"
else
  echo "service: BC_MAX_REQUESTS_IN_FLIGHT not set (the service's own default)"
fi
echo "bound = max(rows / ($rps rows/s x $in_flight in flight) + pages x $latency_ms ms / $in_flight, bytes on the wire / $mbit Mbit/s)"
echo "  (pages: page requests answered, 429s not counted; rows: rows the source served)"
echo
printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' MAX_CONCURRENT "run s" "bound s" "time / bound" \
  "429s" "bytes on the wire" "service CPU (per page)" "peak memory (VmHWM)" "rows staged" pages result
echo '|---|---|---|---|---|---|---|---|---|---|---|'
for c in $levels; do
  # A fresh database and fresh counters for every setting: each run is a first full load.
  psql "$admin" -qc 'DROP DATABASE IF EXISTS tarnway_test' -c 'CREATE DATABASE tarnway_test' >/dev/null
  $build/tarnway-db migrate --conn "$conn" >/dev/null
  curl -sf --noproxy '*' -X POST "$sim/_sim/reset" >/dev/null

  dir=$tmp/svc-$c
  mkdir -p "$dir/config"
  port=$(free_port)
  extra=("MAX_CONCURRENT=$c" "DB_MAX_CONNS=$((c + 8))")
  [ -n "${BC_MAX_REQUESTS_IN_FLIGHT:-}" ] && extra+=("BC_MAX_REQUESTS_IN_FLIGHT=$BC_MAX_REQUESTS_IN_FLIGHT")
  service_env $build/tarnway-kryx "$conn" "$sim" "127.0.0.1:$port" "$dir/logs" "${extra[@]}" >"$dir/config/.kryx"
  (cd "$dir" && exec "$root/$build/tarnway" >"$dir/service.out" 2>&1) &
  svc_pid=$!
  for _ in $(seq 600); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    kill -0 "$svc_pid" 2>/dev/null || { cat "$dir/service.out"; exit 1; }
    sleep 0.05
  done

  id=$(rpc "http://127.0.0.1:$port" EtlRun '{"action":"concurrent_with_retry","loadScope":"full","createdByUser":"bench-wan"}' |
    python3 -c 'import json,sys; d=json.load(sys.stdin); assert d.get("wasStarted"), d; print(d["batchLoadId"])')
  # At most an hour per run: far beyond what any setting should need.
  for _ in $(seq 7200); do
    [ -n "$(q "select batch_end_at from etl.batch_load where batch_load_id = $id")" ] && break
    sleep 0.5
  done
  hwm_kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$svc_pid/status")
  # User and system CPU of the whole service process, in clock ticks.
  cpu_ticks=$(awk '{print $14 + $15}' "/proc/$svc_pid/stat")
  curl -sf --noproxy '*' "$sim/_sim/stats" >"$tmp/stats.json"
  kill "$svc_pid"
  wait "$svc_pid" 2>/dev/null || true
  svc_pid=

  read -r result secs staged < <(q "select coalesce(b.batch_result, 'unfinished'),
      extract(epoch from coalesce(b.batch_end_at, clock_timestamp()) - b.batch_begin_at),
      (select coalesce(sum(rows_staged), 0) from etl.load l where l.batch_load_id = b.batch_load_id)
    from etl.batch_load b where b.batch_load_id = $id" | tr '|' ' ')
  throttled=$(stat_of throttled) wire=$(stat_of bytes_on_wire) served=$(stat_of rows_served) plain=$(stat_of bytes_served)
  pages=$(($(stat_of page_requests) - throttled))
  python3 - "$c" "$secs" "$served" "$pages" "$wire" "$throttled" "$hwm_kb" "$staged" "$result" \
    "$rps" "$in_flight" "$latency_ms" "$mbit" "$plain" "$cpu_ticks" "$(getconf CLK_TCK)" <<'PY'
import sys
(c, secs, served, pages, wire, throttled, hwm_kb, staged, result, rps, in_flight, latency_ms, mbit, plain, ticks,
 hz) = sys.argv[1:]
cpu = int(ticks) / int(hz)
secs, served, pages, wire = float(secs), int(served), int(pages), int(wire)
rps, in_flight, latency_ms, mbit = float(rps), int(in_flight), float(latency_ms), float(mbit)
produce = served / (rps * in_flight) + pages * latency_ms / 1000 / in_flight
carry = wire * 8 / (mbit * 1e6)
bound = max(produce, carry)
print(f"| {c} | {secs:.1f} | {bound:.1f} ({'rows and round trips' if produce >= carry else 'bandwidth'}) "
      f"| {secs / bound:.2f} | {int(throttled):,} | {wire / 1e6:,.1f} MB ({int(plain) / 1e6:,.0f} MB plain) "
      f"| {cpu:.1f} s ({cpu * 1000 / max(int(pages), 1):.1f} ms) | {int(hwm_kb) / 1024:.0f} MiB "
      f"| {int(staged):,} | {pages:,} | {result} |")
PY
done
