#!/usr/bin/env bash
# PostgreSQL killed (immediate shutdown, no checkpoint: staging comes back
# empty) in the middle of a full run of every table; then the server and the
# service are started again and an incremental run must leave every lake table
# exactly as the source holds it: the same keys with the same versions, none
# marked deleted, no history, nothing left in staging.
# Usage: crash_e2e.sh <with_stack.sh> <tarnway> <tarnway-kryx> <tarnway-sim>
# TARNWAY_DB names the tarnway-db program. The test makes a cluster of its own
# (the one it kills), then runs itself again under with_stack.sh against it.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
pgtest="$here/../pg/pgtest.sh"

if [ $# -gt 0 ]; then
  : "${TARNWAY_DB:?the tarnway-db program}"
  # Commits flushed as in production: the tests' clusters leave the last
  # moments' commits unwritten, which a killed server then loses.
  export PGTEST_OPTS="-c synchronous_commit=on"
  export CRASH_PG_DIR="/tmp/tarnway-crash-pg-$$"
  export CRASH_PG_PORT=$((30000 + $$ % 10000))
  trap '"$pgtest" stop "$CRASH_PG_DIR"' EXIT
  TARNWAY_TEST_PG="$("$pgtest" start "$CRASH_PG_DIR" "$CRASH_PG_PORT")"
  export TARNWAY_TEST_PG
  "$TARNWAY_DB" migrate --conn "$TARNWAY_TEST_PG" >/dev/null
  # Three pages a table, each a few seconds in coming, so that tables are
  # between pages (rows staged, more to come) when the server dies, and for
  # a while after it is back: the outage falls between two of their pages.
  export SIM_ARGS="${SIM_ARGS:-} --flat --rows 60 --fault slow:delay_ms=3000"
  export SERVICE_ENV="${SERVICE_ENV:-} MAX_CONCURRENT=4 MAX_FETCH_SIZE=20"
  "$@" "$0"
  exit
fi

: "${CRASH_PG_DIR:?run by crash_e2e.sh itself}"
q() { psql "$PGCONN" -v ON_ERROR_STOP=1 -qAtc "$1"; }
rpc() { curl -sS -f --max-time 30 -X POST -H 'Content-Type: application/json' -d "$2" "$BASE_URL/etl_load.v1.EtlLoadService/$1"; }
id_of() { python3 -c 'import json,sys; d=json.load(sys.stdin); assert d.get("wasStarted"), d; print(d["batchLoadId"])'; }
fail() {
  echo "FAIL: $*"
  tail -n 40 "$LOG_DIR"/* 2>/dev/null || true
  exit 1
}
wait_ended() {
  for _ in $(seq 1200); do
    [ -n "$(q "SELECT batch_end_at FROM etl.batch_load WHERE batch_load_id = $1")" ] && return 0
    sleep 0.25
  done
  fail "batch load $1 did not end"
}

first=$(rpc EtlRun '{"action":"concurrent","loadScope":"full"}' | id_of)
# Killed as soon as a table has rows in staging and pages still to come.
open_staged="SELECT count(*) FROM etl.load WHERE batch_load_id = $first AND execution_end_at IS NULL AND rows_staged > 0"
for _ in $(seq 600); do
  [ "$(q "$open_staged")" -gt 0 ] && break
  sleep 0.05
done
[ "$(q "$open_staged")" -gt 0 ] || fail "no table of the first run staged rows"
"$here/../pg/pgtest.sh" crash "$CRASH_PG_DIR"
"$here/../pg/pgtest.sh" resume "$CRASH_PG_DIR" "$CRASH_PG_PORT"
[ "$(q "SELECT count(*) FROM q.bc_$(q "SELECT e.db_table_name FROM etl.load l JOIN etl.extract e USING (sink_table_id)
                                       WHERE l.batch_load_id = $first AND l.rows_staged > 0 LIMIT 1")")" = 0 ] ||
  fail "staging kept rows through the crash"
# The tables that were between pages go on, stage their last pages and reach
# their lake step with the rows staged before the crash gone.
for _ in $(seq 300); do
  [ "$(q "SELECT count(*) FROM etl.load WHERE batch_load_id = $first AND execution_end_at IS NULL")" = 0 ] && break
  sleep 0.1
done
echo "first run: $(q "SELECT string_agg(n || ' ' || r, ', ') FROM (SELECT execution_result r, count(*) n FROM etl.load
                      WHERE batch_load_id = $first GROUP BY 1) x"), of which lost their staged rows: \
$(q "SELECT count(*) FROM etl.load WHERE batch_load_id = $first AND error_detail LIKE '%rows but%are in staging%'")"

# The service outlived the server; it is restarted as an operator would,
# and its start closes what the killed run left open.
kill -TERM "$SERVICE_PID"
for _ in $(seq 400); do kill -0 "$SERVICE_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$SERVICE_PID" 2>/dev/null && fail "the service did not stop"
"$START_SERVICE"
for _ in $(seq 100); do [ -n "$(q "SELECT batch_end_at FROM etl.batch_load WHERE batch_load_id = $first")" ] && break; sleep 0.1; done
[ "$(q "SELECT batch_result FROM etl.batch_load WHERE batch_load_id = $first")" != Success ] ||
  fail "the killed run is recorded as a success"
[ -z "$(q "SELECT load_id FROM etl.load WHERE execution_end_at IS NULL LIMIT 1")" ] || fail "a load was left open"

curl -sf -X POST "$SIM_URL/_sim/faults" -d '{"faults":[]}' >/dev/null
# Incremental: a table whose last load counts as a success is read only from
# that load's newest row on, so rows that load lost would stay lost.
second=$(rpc EtlRun '{"action":"concurrent","loadScope":"incremental"}' | id_of)
wait_ended "$second"
[ "$(q "SELECT batch_result FROM etl.batch_load WHERE batch_load_id = $second")" = Success ] ||
  fail "second run: $(q "SELECT batch_result || ' ' || batch_error_summary FROM etl.batch_load WHERE batch_load_id = $second")"

# The source deleted nothing: no load may have marked a row deleted, not even
# for a while (a load that lost its staged rows to the crash and still reached
# the lake would have).
[ "$(q "SELECT COALESCE(sum(rows_deleted), 0) + COALESCE(sum(rows_reinstated), 0) FROM etl.load")" = 0 ] ||
  fail "rows were marked deleted: $(q "SELECT string_agg(load_id || ':' || rows_deleted, ' ') FROM etl.load WHERE rows_deleted > 0")"

# Every lake table against the source, row by row: key and version.
q "SELECT api_name || ' ' || db_table_name FROM etl.extract WHERE extract_id < 0 ORDER BY 1" >"$WORK/tables"
python3 - "$WORK/tables" <<'PY' | psql "$PGCONN" -v ON_ERROR_STOP=1 -qAt -F ' ' >"$WORK/lake"
import sys
parts = []
for line in open(sys.argv[1]):
    api, table = line.split()
    parts.append(f"SELECT '{api}', source_uid, source_hash, (etl_deleted_at IS NOT NULL)::text, "
                 f"(SELECT count(*) FROM bc_history.{table})::text, (SELECT count(*) FROM q.bc_{table})::text "
                 f"FROM bc.{table}")
print(" UNION ALL ".join(parts) + ";")
PY
differs=0
python3 - "$WORK/tables" "$WORK/lake" "$SIM_URL" <<'PY' || differs=1
import json, sys, urllib.request
tables = [line.split()[0] for line in open(sys.argv[1])]
lake, bad = {}, []
for line in open(sys.argv[2]):
    api, uid, etag, deleted, history, staged = line.rstrip("\n").split(" ", 5)
    lake.setdefault(api, set()).add((uid, etag))
    if deleted == "true": bad.append(f"{api}: {uid} marked deleted")
    if history != "0": bad.append(f"{api}: {history} history rows")
    if staged != "0": bad.append(f"{api}: {staged} rows left in staging")
rows = 0
for api in tables:
    with urllib.request.urlopen(f"{sys.argv[3]}/_sim/table/{api}/rows", timeout=30) as r:
        src = {(v["system_id"], v["@odata.etag"]) for v in json.load(r)["value"]}
    rows += len(src)
    got = lake.get(api, set())
    if got != src:
        bad.append(f"{api}: {len(src - got)} source rows missing or stale in the lake, {len(got - src)} lake rows not in the source")
if bad:
    print("FAIL:", *sorted(set(bad))[:20], sep="\n  ")
    sys.exit(1)
print(f"lake equals the source: {len(tables)} tables, {rows} rows")
PY
if [ "$differs" = 1 ]; then
  q "SELECT string_agg(format('SELECT %L, load_id, count(*) FROM q.%I GROUP BY 2', db_table_name, 'bc_' || db_table_name),
     ' UNION ALL ') FROM etl.extract WHERE extract_id < 0" >"$WORK/staged.sql"
  echo "rows left in staging, by load:"
  psql "$PGCONN" -qAt -F ' ' -f "$WORK/staged.sql" | while read -r t id n; do
    echo "  $t load $id: $n rows; $(q "SELECT concat_ws(' ', 'batch', batch_load_id, execution_result, 'staged', rows_staged,
      execution_begin_at::time(3), execution_end_at::time(3), left(error_detail, 160)) FROM etl.load WHERE load_id = $id")"
  done
  exit 1
fi
echo ok
