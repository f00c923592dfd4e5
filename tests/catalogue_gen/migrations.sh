#!/usr/bin/env bash
# The generator's migrations: the first creates every table, each catalogue
# change becomes a migration of its own holding just the difference, an
# unchanged catalogue adds nothing, and what no migration can do safely is
# refused. Usage: migrations.sh CATALOGUE_GEN
set -euo pipefail
gen=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
H=$'db_table_name\tsink_table_id\tapi_name\tposition\tcolumn_name\tkind\tjson_key\torigin'
tsv() { printf '%s\n' "$H" "$@" | tr '|' '\t' >"$work/cat.tsv"; }
fail() { echo "FAIL: $*"; exit 1; }
mkdir "$work/sql"

tsv 'a|1|a|1|x|text|x|given' 'b|2|b|1|y|integer|y|given' 'b|2|b|2|w|text|w|given'
"$gen" "$work/cat.tsv" sql "$work/sql" >/dev/null
[ -f "$work/sql/0100_staging_and_lake.sql" ] || fail "no first migration: $(ls "$work/sql")"
"$gen" "$work/cat.tsv" check-sql "$work/sql" || fail "fresh migrations reported stale"
"$gen" "$work/cat.tsv" sql "$work/sql" | grep -q 'match the catalogue' || fail "an unchanged catalogue wrote something"

# A hand-written migration in between only moves the number on.
echo 'SELECT 1;' >"$work/sql/0101_by_hand.sql"
tsv 'a|1|a|1|x|text|x|given' 'a|1|a|2|z|double|zk|metadata' 'b|2|b|1|y|integer|y|given' 'c|3|c_api|1|v|bytes|v|metadata'
if "$gen" "$work/cat.tsv" check-sql "$work/sql" 2>"$work/err"; then fail "a changed catalogue passed check-sql"; fi
grep -q 'regenerate' "$work/err" || fail "check-sql says nothing useful: $(cat "$work/err")"
"$gen" "$work/cat.tsv" sql "$work/sql" >/dev/null
want="ALTER TABLE q.bc_a ADD COLUMN IF NOT EXISTS z double precision;
SELECT etl.lake_define('a', 1, 'a');

SELECT etl.lake_drop_column('b', 'w');
SELECT etl.lake_define('b', 2, 'b');

CREATE UNLOGGED TABLE IF NOT EXISTS q.bc_c (
  source_uid text,
  v bytea,
  created_at timestamptz,
  created_by_uid text,
  modified_at timestamptz,
  modified_by_uid text,
  source_hash text,
  load_id bigint
);
SELECT etl.lake_define('c', 3, 'c_api');"
got=$(grep -v '^--\s' "$work/sql/0102_catalogue.sql" | grep -v '^--$' | sed '/./,$!d')
[ "$got" = "$want" ] || fail "0102_catalogue.sql differs:
$got"
"$gen" "$work/cat.tsv" check-sql "$work/sql" || fail "stale right after regenerating"

# date and time stage as text: no schema change. Other kind changes and
# tables leaving the catalogue need a migration written by hand.
tsv 'a|1|a|1|x|date|x|given' 'a|1|a|2|z|double|zk|metadata' 'b|2|b|1|y|integer|y|given' 'c|3|c_api|1|v|bytes|v|metadata'
"$gen" "$work/cat.tsv" check-sql "$work/sql" || fail "text to date reported as a change"
check_refused() {
  if "$gen" "$work/cat.tsv" sql "$work/sql" >"$work/out" 2>&1; then fail "accepted: $1"; fi
  grep -q "$1" "$work/out" || fail "wrong reason: $(cat "$work/out")"
}
tsv 'a|1|a|1|x|integer|x|given' 'a|1|a|2|z|double|zk|metadata' 'b|2|b|1|y|integer|y|given' 'c|3|c_api|1|v|bytes|v|metadata'
check_refused 'column a.x changes its type from text to bigint'
tsv 'b|2|b|1|y|integer|y|given' 'c|3|c_api|1|v|bytes|v|metadata'
check_refused 'table a is no longer in the catalogue'
tsv 'a|9|a|1|x|text|x|given' 'a|9|a|2|z|double|zk|metadata' 'b|2|b|1|y|integer|y|given' 'c|3|c_api|1|v|bytes|v|metadata'
check_refused 'table a changes its sink table id'
[ "$(ls "$work/sql" | wc -l)" = 3 ] || fail "refused changes left files: $(ls "$work/sql")"
echo ok
