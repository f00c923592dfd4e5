#!/usr/bin/env bash
# Two service instances on one database and one simulator, both on an
# every-minute incremental schedule, with runs asked of each, one of them
# restarted while the other runs a batch load and a cancel sent to the
# instance that does not own the batch load. Afterwards the database must
# show batch loads that never overlapped, each due time handled once, and
# nothing lost to the restart.
# Usage: instances_e2e.sh <with_stack.sh> <tarnway> <tarnway-kryx> <tarnway-sim>
# It empties the bookkeeping, then runs itself again under with_stack.sh with
# STACK_INSTANCES=2 (instance A at BASE_URL, B at BASE_URL_B).
set -euo pipefail

# Pages are slow so that a batch load lasts seconds: one page per table here.
TABLES4="-18,-23,-27,-15"                         # customer, vendor, item, G/L account
TABLES10="-18,-23,-27,-15,-17,-21,-25,-32,-36,-37" # and the ledgers and sales documents

if [ $# -gt 0 ]; then
  : "${TARNWAY_TEST_PG:?the test database connection string}"
  # Earlier tests' batch loads and due times must not count here.
  psql "$TARNWAY_TEST_PG" -v ON_ERROR_STOP=1 -qAt >/dev/null <<'SQL'
TRUNCATE etl.batch_load, etl.load, etl.schedule_fire, etl.instance, etl.sync_result, etl.row_error, etl.model_refresh,
         bc.object_profile, bc_history.object_profile, q.bc_object_profile RESTART IDENTITY CASCADE;
ALTER SEQUENCE etl.sync_id_seq RESTART;
SQL
  export STACK_INSTANCES=2
  export SIM_ARGS="${SIM_ARGS:-} --fault slow:delay_ms=1500"
  export SERVICE_ENV="${SERVICE_ENV:-} MAX_CONCURRENT=1"
  # In the environment, which wins over config/.kryx: a cron text has spaces.
  export SCHEDULE_ENABLED=true SCHEDULE_TIME_ZONE=UTC FULL_SYNC_SCHEDULE=off INCR_SYNC_SCHEDULE='* * * * *'
  export SCHEDULE_ACTION=concurrent SCHEDULE_REFRESH=false SCHEDULE_TABLE_IDS="$TABLES4"
  exec "$@" "$0"
fi

: "${BASE_URL_B:?run by with_stack.sh with STACK_INSTANCES=2}"
began=$(date +%s)
A=$BASE_URL B=$BASE_URL_B

q() { psql "$PGCONN" -v ON_ERROR_STOP=1 -qAtc "$1"; }
rows() { psql "$PGCONN" -v ON_ERROR_STOP=1 -qc "$1"; }
rpc() { curl -sS -f --max-time 30 -X POST -H 'Content-Type: application/json' -d "$3" "$1/$2"; }
load() { rpc "$1" "etl_load.v1.EtlLoadService/$2" "$3"; }
schedules() { rpc "$1" etl_schedule.v1.EtlScheduleService/GetSchedules '{}'; }
field() { python3 -c 'import json,sys; print(json.load(sys.stdin).get(sys.argv[1], ""))' "$1"; }

dump() {
  echo "--- etl.instance"
  rows "SELECT instance_no, instance_id FROM etl.instance ORDER BY 1" || true
  echo "--- etl.batch_load"
  rows "SELECT batch_load_id AS id, instance_no AS inst, load_scope_id AS scope, extra_configuration->>'execution_trigger' AS trigger,
               batch_status, batch_result, queued_at::time(3) AS queued, batch_begin_at::time(3) AS began,
               batch_end_at::time(3) AS ended, left(cancel_msg, 60) AS cancel_msg, left(batch_error_summary, 60) AS error
          FROM etl.batch_load ORDER BY 1" || true
  echo "--- etl.schedule_fire"
  rows "SELECT load_scope_id, due_at, instance_no, batch_load_id, outcome FROM etl.schedule_fire ORDER BY 2, 1" || true
  local who dir out
  for who in A B; do
    if [ $who = A ]; then dir=$LOG_DIR out=$SERVICE_LOG; else dir=$LOG_DIR_B out=$SERVICE_LOG_B; fi
    echo "--- instance $who: log"
    tail -n 60 "$dir"/* 2>/dev/null || true
    echo "--- instance $who: output"
    tail -n 20 "$out" 2>/dev/null || true
  done
}
fail() {
  echo "FAIL: $*"
  dump
  exit 1
}
# Fails with the rows when the query returns any.
none() {
  local what=$1 sql=$2 out
  out=$(q "$sql")
  [ -z "$out" ] || { echo "offending rows:"; rows "$sql"; fail "$what"; }
}
# Waits up to $2 seconds for the SQL in $3 to return "t".
until_sql() {
  local what=$1 secs=$2 sql=$3 i
  for ((i = 0; i < secs * 5; i++)); do
    [ "$(q "$sql")" = t ] && return 0
    sleep 0.2
  done
  fail "timed out after ${secs}s waiting for $what"
}
# Asks the instance at $1 for a full run of the tables $2; prints its batch load id.
run() {
  local out
  out=$(load "$1" EtlRun "{\"action\":\"concurrent\",\"loadScope\":\"full\",\"createdByUser\":\"two-instances\",\"includeTableIds\":[$2]}")
  [ "$(field wasStarted <<<"$out")" = True ] || fail "EtlRun on $1: $out"
  field batchLoadId <<<"$out"
}
instance_no() { q "SELECT instance_no FROM etl.instance WHERE instance_id = '$1'"; }
# Waits up to 30 s for the process $1 to exit.
gone() {
  local pid=$1 i
  for ((i = 0; i < 300; i++)); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  fail "process $pid did not stop within 30 s"
}

# Each instance names itself, is registered, and has the schedule as set.
sa=$(schedules "$A") sb=$(schedules "$B")
id_a=$(field instanceId <<<"$sa") id_b=$(field instanceId <<<"$sb")
no_a=$(instance_no "$id_a") no_b=$(instance_no "$id_b")
[ -n "$no_a" ] && [ -n "$no_b" ] && [ "$no_a" != "$no_b" ] || fail "instances not registered apart: A '$id_a' ($no_a), B '$id_b' ($no_b)"
python3 - "$sa" <<'PY' || fail "GetSchedules on A: $sa"
import json, sys
d = json.loads(sys.argv[1])
s = d.get("schedules", [])
assert d.get("enabled") is True and d.get("timeZone") == "UTC", d
assert [x.get("loadScope") for x in s] == ["incremental"] and s[0].get("cron") == "* * * * *", s
assert s[0].get("nextDueAt"), s
PY
for dir in "$LOG_DIR" "$LOG_DIR_B"; do
  for ((i = 0; i < 50; i++)); do grep -qh "Scheduled runs next due" "$dir"/* 2>/dev/null && break; sleep 0.1; done
  grep -qh "Scheduled runs next due" "$dir"/* || fail "no \"Scheduled runs next due\" at start in $dir"
done

# Runs asked of both: each runs on the instance asked, one batch load at a time.
a1=$(run "$A" "$TABLES4")
b1=$(run "$B" "$TABLES4")
a2=$(run "$A" "$TABLES4")
b2=$(run "$B" "$TABLES4")
until_sql "the first runs to end" 150 "SELECT bool_and(batch_end_at IS NOT NULL) FROM etl.batch_load WHERE batch_load_id IN ($a1, $b1, $a2, $b2)"
none "a run asked of one instance did not succeed there" \
  "SELECT batch_load_id, instance_no, batch_result FROM etl.batch_load
    WHERE (batch_load_id IN ($a1, $a2) AND instance_no IS DISTINCT FROM $no_a)
       OR (batch_load_id IN ($b1, $b2) AND instance_no IS DISTINCT FROM $no_b)
       OR (batch_load_id IN ($a1, $b1, $a2, $b2) AND batch_result <> 'Success')"

# B restarts while A runs a batch load: B's start must leave it alone.
r=$(run "$A" "$TABLES10")
until_sql "batch load $r to begin on A" 90 "SELECT batch_begin_at IS NOT NULL FROM etl.batch_load WHERE batch_load_id = $r"
pb=$(cat "$WORK_B/pid")
kill -TERM "$pb"
gone "$pb"
"$START_SERVICE_B" >/dev/null || fail "instance B did not start again"
[ -z "$(q "SELECT batch_end_at FROM etl.batch_load WHERE batch_load_id = $r")" ] ||
  fail "batch load $r ended before B was back: the restart did not overlap it (pages too fast?)"
sb=$(schedules "$B")
id_b2=$(field instanceId <<<"$sb")
no_b2=$(instance_no "$id_b2")
[ -n "$no_b2" ] && [ "$no_b2" != "$no_b" ] && [ "$no_b2" != "$no_a" ] || fail "restarted B not registered anew: '$id_b2' ($no_b2)"
until_sql "batch load $r to end" 90 "SELECT batch_end_at IS NOT NULL FROM etl.batch_load WHERE batch_load_id = $r"

# A cancel sent to B for a batch load running on A: A acts on it.
c=$(run "$A" "$TABLES4")
until_sql "batch load $c to begin on A" 90 "SELECT batch_begin_at IS NOT NULL FROM etl.batch_load WHERE batch_load_id = $c"
out=$(load "$B" EtlCancel "{\"batchLoadId\":\"$c\"}")
[ "$(field wasCancelled <<<"$out")" = True ] || fail "cancel through B: $out"
msg=$(field cancelErrorMessage <<<"$out")
owner=$(q "SELECT i.instance_id FROM etl.batch_load b JOIN etl.instance i USING (instance_no) WHERE b.batch_load_id = $c")
[ "$owner" = "$id_a" ] || fail "batch load $c owned by '$owner', not A '$id_a'"
case "$msg" in
  "batch load $c runs on instance $id_a: cancelled there" | "batch load $c runs on instance $id_a: asked it to cancel") ;;
  *) fail "cancel through B answered: $msg" ;;
esac
until_sql "batch load $c to end cancelled" 10 "SELECT batch_result = 'Cancelled' FROM etl.batch_load WHERE batch_load_id = $c"
grep -qh "cancel asked through another instance" "$LOG_DIR"/* || fail "A did not log the cancel asked through B"

# Stop at a quiet moment: this minute's due time handled, nothing queued or
# running, and the next due time well ahead (queued runs stay open at a stop).
until_sql "three due times handled and a quiet moment" 150 \
  "SELECT (SELECT count(*) FROM etl.schedule_fire WHERE outcome <> '') >= 3
      AND EXISTS (SELECT 1 FROM etl.schedule_fire WHERE due_at = date_trunc('minute', now()) AND outcome <> '')
      AND NOT EXISTS (SELECT 1 FROM etl.batch_load WHERE batch_end_at IS NULL)
      AND extract(second FROM clock_timestamp()) BETWEEN 2 AND 45"
pa=$(cat "$WORK/pid") pb=$(cat "$WORK_B/pid")
kill -TERM "$pa" "$pb"
gone "$pa"
gone "$pb"

# No two batch loads overlap in time.
none "batch loads overlap" \
  "SELECT x.batch_load_id, x.instance_no, x.batch_begin_at, x.batch_end_at, y.batch_load_id, y.instance_no, y.batch_begin_at, y.batch_end_at
     FROM etl.batch_load x JOIN etl.batch_load y ON x.batch_load_id < y.batch_load_id
    WHERE x.batch_begin_at IS NOT NULL AND y.batch_begin_at IS NOT NULL
      AND x.batch_begin_at <= COALESCE(y.batch_end_at, 'infinity') AND y.batch_begin_at <= COALESCE(x.batch_end_at, 'infinity')"
# Each due time handled once, by one instance, and written down.
none "due times not queued or skipped" \
  "SELECT * FROM etl.schedule_fire WHERE outcome <> 'queued' AND outcome NOT LIKE 'skipped: %'"
none "due times queued without a batch load of their own, or skipped with one" \
  "SELECT f.* FROM etl.schedule_fire f
    WHERE (f.outcome = 'queued') = (f.batch_load_id IS NULL)
       OR (f.batch_load_id IS NOT NULL AND (SELECT count(*) FROM etl.schedule_fire g WHERE g.batch_load_id = f.batch_load_id) > 1)"
none "scheduled batch loads not linked from exactly one due time" \
  "SELECT b.batch_load_id, count(f.batch_load_id) FROM etl.batch_load b LEFT JOIN etl.schedule_fire f USING (batch_load_id)
    WHERE b.extra_configuration->>'execution_trigger' = 'Scheduled' GROUP BY 1 HAVING count(f.batch_load_id) <> 1"
none "due times linked to a batch load of another kind, scope or instance" \
  "SELECT f.*, b.instance_no, b.load_scope_id, b.extra_configuration FROM etl.schedule_fire f JOIN etl.batch_load b USING (batch_load_id)
    WHERE b.extra_configuration->>'execution_trigger' IS DISTINCT FROM 'Scheduled'
       OR b.load_scope_id <> f.load_scope_id OR b.instance_no IS DISTINCT FROM f.instance_no"
none "due times of a scope that is off, or not on the minute" \
  "SELECT * FROM etl.schedule_fire WHERE load_scope_id <> 2 OR date_trunc('minute', due_at) <> due_at"
# One instance was up throughout: no minute between the first and last due time was missed.
none "due times missed" \
  "SELECT count(*), min(due_at), max(due_at) FROM etl.schedule_fire
   HAVING count(*) < 2 OR count(*) <> extract(epoch FROM max(due_at) - min(due_at)) / 60 + 1"
none "no scheduled batch load succeeded" \
  "SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM etl.batch_load
                               WHERE extra_configuration->>'execution_trigger' = 'Scheduled' AND batch_result = 'Success')"
# What ran on A during B's restart was not closed by B's start.
none "batch load $r, running on A during B's restart, did not succeed" \
  "SELECT batch_load_id, instance_no, batch_result, batch_error_summary FROM etl.batch_load
    WHERE batch_load_id = $r AND (batch_result IS DISTINCT FROM 'Success' OR instance_no IS DISTINCT FROM $no_a)"
# Every batch load has its instance, both instances ran some, and all ended.
none "batch loads without an instance" "SELECT batch_load_id FROM etl.batch_load WHERE instance_no IS NULL"
none "an instance ran no batch load" \
  "SELECT who FROM (VALUES ('A', ARRAY[$no_a]), ('B', ARRAY[$no_b, $no_b2])) v(who, nos)
    WHERE NOT EXISTS (SELECT 1 FROM etl.batch_load WHERE batch_begin_at IS NOT NULL AND instance_no = ANY (v.nos))"
none "batch loads left unfinished" "SELECT batch_load_id, batch_status FROM etl.batch_load WHERE batch_end_at IS NULL"
[ "$(grep -h "Scheduled runs next due" "$LOG_DIR"/* | wc -l)" -ge 2 ] || fail "A logged the next due times only once"

echo "ok: $(q "SELECT count(*) FROM etl.batch_load") batch loads" \
  "($(q "SELECT string_agg(n || ' on ' || i, ', ') FROM (SELECT instance_no i, count(*) n FROM etl.batch_load GROUP BY 1 ORDER BY 1) s") by instance)," \
  "due times: $(q "SELECT string_agg(to_char(due_at AT TIME ZONE 'UTC', 'HH24:MI') || ' ' || outcome, ', ' ORDER BY due_at) FROM etl.schedule_fire")," \
  "in $(($(date +%s) - began)) s"
