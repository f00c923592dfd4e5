#!/usr/bin/env bash
# tarnway-catalogue against a small $metadata fixture: the report, the exit
# status, what --write adds to the catalogue (and that the generator takes
# it), and documents it refuses. Usage: tool_fixture.sh TARNWAY_CATALOGUE CATALOGUE_GEN
set -euo pipefail
tool=$1 gen=$2
here="$(cd "$(dirname "$0")" && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
cp "$here/fixture.tsv" "$work/cat.tsv"
printf '<!DOCTYPE r [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;">]><r>&b;</r>' >"$work/bomb.xml"
printf '<edmx:Edmx><edmx:DataServices>' >"$work/cut.xml"

# Case: expected exit status | arguments | lines the output must hold (';' between them).
cases=(
  "3|--metadata $here/fixture_metadata.xml|table customer (api customers): 7 the catalogue lacks, 1 the api lacks;  ~ balance  catalogue integer, api double (Edm.Decimal);  + credit_amount  double (Edm.Decimal);  + blocked  text (Microsoft.NAV.blocked);  + weird_key_1  integer (Edm.Int32)  key Weird Key-1;  + no_1  text (Edm.String)  key No;  + photo  bytes (Edm.Stream);  + ship_to_code2  text (Edm.String)  key shipToCode2;  + order_1  integer (Edm.Int64)  key order;  ? tags  Collection(Edm.String): no catalogue kind, left out;  - old_field;catalogue tables the api does not serve: 1 (vendor);api entity sets not in the catalogue: 1 (items);summary: 1 tables compared; 7 fields the catalogue lacks in 1 tables; 1 fields the api lacks in 1 tables; 1 kinds differ; 1 fields without a kind"
  "3|--metadata $here/fixture_metadata.xml --table vendor|catalogue tables the api does not serve: 1 (vendor);summary: 0 tables compared"
  "1|--metadata $work/bomb.xml|cannot read the \$metadata document: xml: document type declarations are not accepted at line 1"
  "1|--metadata $work/cut.xml|cannot read the \$metadata document: xml: unterminated element"
  "1|--metadata $work/none.xml|cannot get the \$metadata document: cannot read"
  "2|--metadata a.xml --from-api|usage:"
  "2||usage:"
)
for c in "${cases[@]}"; do
  IFS='|' read -r want args lines <<<"$c"
  set +e
  # shellcheck disable=SC2086
  out=$("$tool" --catalogue "$work/cat.tsv" $args 2>&1)
  rc=$?
  set -e
  [ "$rc" = "$want" ] || fail "[$args] exit $rc, want $want: $out"
  IFS=';' read -ra must <<<"$lines"
  for m in "${must[@]}"; do grep -qxF -- "$m" <<<"$out" || grep -qF -- "$m" <<<"$out" || fail "[$args] lacks '$m' in:
$out"; done
done
cmp -s "$here/fixture.tsv" "$work/cat.tsv" || fail "the catalogue changed without --write"

# --write appends the seven fields after the table's own columns; then the two agree but for the reverse.
"$tool" --catalogue "$work/cat.tsv" --metadata "$here/fixture_metadata.xml" --write | grep -q '^wrote 7 columns' ||
  fail "--write did not say what it wrote"
want=$'customer\t18\tcustomers\t6\tcredit_amount\tdouble\tcredit_amount\tmetadata
customer\t18\tcustomers\t7\tblocked\ttext\tblocked\tmetadata
customer\t18\tcustomers\t8\tweird_key_1\tinteger\tWeird Key-1\tmetadata
customer\t18\tcustomers\t9\tno_1\ttext\tNo\tmetadata
customer\t18\tcustomers\t10\tphoto\tbytes\tphoto\tmetadata
customer\t18\tcustomers\t11\tship_to_code2\ttext\tshipToCode2\tmetadata
customer\t18\tcustomers\t12\torder_1\tinteger\torder\tmetadata'
[ "$(sed -n 7,13p "$work/cat.tsv")" = "$want" ] || fail "written lines differ: $(cat "$work/cat.tsv")"
[ "$(tail -1 "$work/cat.tsv")" = $'vendor\t23\tvendor\t1\tno\ttext\tno\tsource' ] || fail "vendor moved"
set +e
out=$("$tool" --catalogue "$work/cat.tsv" --metadata "$here/fixture_metadata.xml")
rc=$?
set -e
[ "$rc" = 3 ] && grep -q 'summary: 1 tables compared; 0 fields the catalogue lacks' <<<"$out" || fail "after --write: $out"
mkdir "$work/sql"
"$gen" "$work/cat.tsv" sql "$work/sql" >/dev/null || fail "the generator refused the written catalogue"
echo ok
