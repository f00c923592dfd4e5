#!/usr/bin/env bash
# The catalogue tool end to end against the simulator, and the migrations it
# leads to applied to a database that already holds lake rows:
#  1. a database as it was before the padding columns left (migrations up to
#     0100) gets rows through the lake, one padding value among them;
#  2. the committed migrations drop the padding columns that hold nothing and
#     keep the one that holds a value in the lake (staging, lake and history);
#  3. tarnway-catalogue --from-api (the service's settings, the simulator's
#     $metadata) writes the extra fields into a copy of the catalogue, the
#     generator makes the next migration from it, tarnway-db applies it;
#  4. every row survives unchanged, the new columns are in staging, lake and
#     history, and a load after that fills one.
# Usage: migration_e2e.sh TARNWAY_CATALOGUE CATALOGUE_GEN TARNWAY_DB TARNWAY_KRYX TARNWAY_SIM
set -euo pipefail
tool=$1 gen=$2 dbtool=$3 kryx=$4 simbin=$5
: "${TARNWAY_TEST_PG:?the test database connection string}"
root="$(cd "$(dirname "$0")/../.." && pwd)"
work=$(mktemp -d /tmp/tarnway-catalogue.XXXXXX)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

db=tarnway_catalogue_e2e
psql -X -q -v ON_ERROR_STOP=1 "$TARNWAY_TEST_PG" -c "DROP DATABASE IF EXISTS $db" -c "CREATE DATABASE $db"
conn="${TARNWAY_TEST_PG/dbname=tarnway_test/dbname=$db}"
q() { psql -X -q -At -v ON_ERROR_STOP=1 "$conn" -c "$1"; }

# 1. The database before this change, with lake rows loaded the usual way.
mkdir "$work/before"
cp "$root"/sql/0001_*.sql "$root"/sql/0002_*.sql "$root"/sql/0100_*.sql "$work/before/"
"$dbtool" migrate --conn "$conn" --dir "$work/before" >/dev/null
load() {  # table scope rows(SQL VALUES for source_uid, a text column, source_hash[, more]) columns
  local id
  id=$(q "INSERT INTO etl.load (sink_table_id, load_scope) VALUES ((SELECT sink_table_id FROM etl.extract WHERE db_table_name = '$1'), $2) RETURNING load_id")
  q "INSERT INTO q.bc_$1 ($4, modified_at, load_id) SELECT v.*, now(), $id FROM (VALUES $3) v" >/dev/null
  [ "$(q "SELECT successful FROM etl.lake_load('$1', $2, NULL, NULL, NULL, $id)")" = t ] ||
    fail "lake load of $1: $(q "SELECT error_summary FROM etl.load WHERE load_id = $id")"
}
load sales_header 1 "('s1','SO1','h1','kept'),('s2','SO2','h2',NULL),('s3','SO3','h3',NULL)" "source_uid, no, source_hash, ext_300"
load dimension_value 1 "('d1','AREA','h1'),('d2','DEPT','h2')" "source_uid, code, source_hash"
load customer 1 "('c1','C1','h1'),('c2','C2','h2')" "source_uid, no, source_hash"
load sales_header 2 "('s1','SO1','h1b','kept')" "source_uid, no, source_hash, ext_300"  # s1's first version to history
snapshot() {
  q "SELECT string_agg(md5(t::text), ',' ORDER BY t::text) FROM (
       SELECT source_uid, no, source_hash, etl_load_id, etl_inserted_at FROM bc.sales_header UNION ALL
       SELECT source_uid, code, source_hash, etl_load_id, etl_inserted_at FROM bc.dimension_value UNION ALL
       SELECT source_uid, no, source_hash, etl_load_id, etl_inserted_at FROM bc.customer UNION ALL
       SELECT source_uid, no, source_hash, etl_load_id, etl_inserted_at FROM bc_history.sales_header) t"
}
before=$(snapshot)
[ "$(q "SELECT count(*) FROM bc.sales_header") $(q "SELECT count(*) FROM bc_history.sales_header")" = "3 1" ] ||
  fail "setup: sales_header rows"
ext() { q "SELECT count(*) FROM pg_attribute WHERE attrelid = '$1'::regclass AND attname LIKE 'ext\_%' AND NOT attisdropped"; }

# 2. The committed migrations: padding gone but where a lake row holds a value.
"$dbtool" migrate --conn "$conn" --dir "$root/sql" >"$work/migrate.out" 2>&1 || fail "migrate: $(cat "$work/migrate.out")"
got="$(ext q.bc_sales_header) $(ext bc.sales_header) $(ext bc_history.sales_header) $(ext q.bc_dimension_value) $(ext bc.dimension_value) $(ext bc.gen_journal_line)"
[ "$got" = "1 1 1 0 0 0" ] || fail "padding columns left (staging, lake, history; dimension_value; gen_journal_line): $got"
[ "$(q "SELECT ext_300 FROM bc.sales_header WHERE source_uid = 's1'")" = kept ] || fail "the kept value is gone"
[ "$(snapshot)" = "$before" ] || fail "rows changed by the padding migration"

# 3. The tool against the simulator with the service's own settings, then the next migration.
"$simbin" --listen 127.0.0.1:0 --rows 5 >"$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 600); do grep -q '^listening on' "$work/sim.out" && break; sleep 0.05; done
sim_url="http://$(awk '/^listening on/ {print $3}' "$work/sim.out")"
USER_KEY="$(openssl rand -base64 48 | tr -d '\n')"
export USER_KEY
# shellcheck source=../../scripts/lib/service_env.sh
. "$root/scripts/lib/service_env.sh"
mkdir -p "$work/run/config"
service_env "$kryx" "$conn" "$sim_url" 127.0.0.1:1 "$work/logs" >"$work/run/config/.kryx"
cp "$root/catalogue/bc_catalogue.tsv" "$work/cat.tsv"
set +e
(cd "$work/run" && "$tool" --catalogue "$work/cat.tsv" --from-api) >"$work/report" 2>&1
rc=$?
set -e
[ "$rc" = 3 ] || fail "report exit $rc: $(cat "$work/report")"
for line in "table sales_header (api sales_header): 4 the catalogue lacks, 0 the api lacks" \
  "  + zyn_freight_amount  double (Edm.Decimal)" "  + zyn_import_batch_id  text (Edm.Guid)" \
  "  + zyn_status  text (Microsoft.NAV.zynCustomerStatus)" "  - outstanding_serv_invoices_lcy" \
  "summary: 487 tables compared; 11 fields the catalogue lacks in 4 tables; 1 fields the api lacks in 1 tables; 0 kinds differ; 1 fields without a kind"; do
  grep -qxF -- "$line" "$work/report" || fail "report lacks '$line':
$(cat "$work/report")"
done
(cd "$work/run" && "$tool" --catalogue "$work/cat.tsv" --env config/.kryx --from-api --write) >/dev/null
cp -r "$root/sql" "$work/sql"
"$gen" "$work/cat.tsv" sql "$work/sql" >/dev/null
new=$(cd "$work/sql" && ls | grep -v -x -F -f <(ls "$root/sql"))
[ "$(wc -l <<<"$new")" = 1 ] && grep -q '_catalogue\.sql$' <<<"$new" || fail "expected one new migration, got: $new"
"$dbtool" migrate --conn "$conn" --dir "$work/sql" | grep -q "^applied $new" || fail "$new not applied"

# 4. Rows survive; the columns are everywhere; a load fills one.
[ "$(snapshot)" = "$before" ] || fail "rows changed by $new"
for rel in q.bc_sales_header bc.sales_header bc_history.sales_header; do
  cols=$(q "SELECT string_agg(attname || ' ' || format_type(atttypid, atttypmod), ',' ORDER BY attname) FROM pg_attribute
            WHERE attrelid = '$rel'::regclass AND attname LIKE 'zyn\_%' AND NOT attisdropped")
  [ "$cols" = "zyn_delivery_window_start text,zyn_freight_amount double precision,zyn_is_dropship boolean,zyn_route_code text" ] ||
    fail "$rel: $cols"
done
[ "$(q "SELECT count(*) FROM pg_attribute WHERE attrelid = 'bc.gen_journal_line'::regclass AND attname LIKE 'zyn\_%'")" = 4 ] ||
  fail "gen_journal_line lacks its new columns"
load sales_header 2 "('s1','SO1','h1c',12.5),('s4','SO4','h4',NULL)" "source_uid, no, source_hash, zyn_freight_amount"
got=$(q "SELECT string_agg(source_uid || ':' || coalesce(zyn_freight_amount::text, '-') || ':' || coalesce(ext_300, '-'), ' ' ORDER BY source_uid) FROM bc.sales_header")
# The kept column is no longer sent: the current row has none, history keeps the value.
[ "$got" = "s1:12.5:- s2:-:- s3:-:- s4:-:-" ] || fail "lake after a load with the new column: $got"
[ "$(q "SELECT count(*) || ' ' || count(*) FILTER (WHERE ext_300 = 'kept') FROM bc_history.sales_header")" = "2 2" ] ||
  fail "history after the update"
psql -X -q "$TARNWAY_TEST_PG" -c "DROP DATABASE IF EXISTS $db" || true
echo ok
