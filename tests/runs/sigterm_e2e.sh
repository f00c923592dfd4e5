#!/usr/bin/env bash
# SIGTERM during a run: the service cancels the running batch load, stops its
# worker and exits; the run queued behind it stays open until the next start
# closes it. Runs under with_stack.sh.
set -euo pipefail
q() { psql "$PGCONN" -qAtc "$1"; }
rpc() { curl -sf -X POST -H 'Content-Type: application/json' -d "$2" "$BASE_URL/etl_load.v1.EtlLoadService/$1"; }
id_of() { python3 -c 'import json,sys; d=json.load(sys.stdin); assert d.get("wasStarted"), d; print(d["batchLoadId"])'; }

curl -sf -X POST "$SIM_URL/_sim/faults" -d '{"faults":[{"face":"bc","target":"customer","kind":"slow","delay_ms":60000}]}' >/dev/null
first=$(rpc EtlRun '{"action":"concurrent","loadScope":"full","includeTableIds":[-18]}' | id_of)
second=$(rpc EtlRun '{"action":"concurrent","loadScope":"full","includeTableIds":[-23]}' | id_of)
for _ in $(seq 100); do [ -n "$(q "select batch_begin_at from etl.batch_load where batch_load_id = $first")" ] && break; sleep 0.1; done

pid=$(cat "$WORK/pid")
start=$(date +%s)
kill -TERM "$pid"
for _ in $(seq 400); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$pid" 2>/dev/null; then echo "FAIL: the service did not stop"; exit 1; fi
took=$(( $(date +%s) - start ))
[ "$took" -lt 30 ] || { echo "FAIL: stopping took $took s"; exit 1; }

# The running one was cancelled and ended before the pool closed; the queued one is open.
[ "$(q "select batch_result from etl.batch_load where batch_load_id = $first")" = Cancelled ] ||
  { echo "FAIL: running batch load: $(q "select batch_status, batch_result from etl.batch_load where batch_load_id = $first")"; exit 1; }
[ -z "$(q "select batch_end_at from etl.batch_load where batch_load_id = $second")" ] ||
  { echo "FAIL: the queued batch load was ended at shutdown"; exit 1; }

curl -sf -X POST "$SIM_URL/_sim/faults" -d '{"faults":[]}' >/dev/null
"$START_SERVICE"
for _ in $(seq 100); do [ -n "$(q "select batch_end_at from etl.batch_load where batch_load_id = $second")" ] && break; sleep 0.1; done
[ "$(q "select batch_result || '|' || batch_error_summary from etl.batch_load where batch_load_id = $second")" = \
  "Failed|Batch load closed unfinished at service start" ] ||
  { echo "FAIL: after restart: $(q "select * from etl.batch_load where batch_load_id = $second")"; exit 1; }
grep -q "Closed unfinished batch loads from previous server instance" "$LOG_DIR"/* || { echo "FAIL: no close line"; exit 1; }

# The restarted service runs the next request.
third=$(rpc EtlRun '{"action":"concurrent","loadScope":"full","includeTableIds":[-23]}' | id_of)
for _ in $(seq 200); do [ -n "$(q "select batch_end_at from etl.batch_load where batch_load_id = $third")" ] && break; sleep 0.1; done
[ "$(q "select batch_result from etl.batch_load where batch_load_id = $third")" = Success ] || { echo "FAIL: run after restart"; exit 1; }
echo ok
