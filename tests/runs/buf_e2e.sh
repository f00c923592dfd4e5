#!/usr/bin/env bash
# buf curl against the real service and the simulator: a run started over
# gRPC, followed on the batch stream over gRPC-Web to its end, a second one
# cancelled while it runs over Connect. Runs under with_stack.sh.
set -euo pipefail
buf="$(dirname "$0")/../serving/node/node_modules/.bin/buf"
call() { "$buf" curl --schema "$PROTO_DIR/etl_load/v1/etl_load.proto" "$@"; }
q() { psql "$PGCONN" -qAtc "$1"; }
field() { python3 -c 'import json,sys; print(json.load(sys.stdin).get(sys.argv[1], ""))' "$1"; }

out=$(call --protocol grpc --http2-prior-knowledge \
  -d '{"action":"concurrent","loadScope":"full","createdByUser":"buf","includeTableIds":[-18,-23,-27]}' \
  "$BASE_URL/etl_load.v1.EtlLoadService/EtlRun")
[ "$(field wasStarted <<<"$out")" = True ] || { echo "FAIL run: $out"; exit 1; }
id=$(field batchLoadId <<<"$out")

# The batch stream until it tells the end of this batch load.
since=$(date -u -d '-1 min' +%Y-%m-%dT%H:%M:%SZ)
found=
for _ in $(seq 30); do
  out=$(timeout 3 "$buf" curl --schema "$PROTO_DIR/etl_load/v1/etl_load.proto" --protocol grpcweb \
    -d "{\"sinceTime\":\"$since\"}" "$BASE_URL/etl_load.v1.EtlLoadService/EtlBatchLoad" || true)
  if python3 -c '
import json, sys
dec, text, i, ended = json.JSONDecoder(), sys.stdin.read(), 0, False
while True:
    while i < len(text) and text[i].isspace(): i += 1
    if i >= len(text): break
    m, i = dec.raw_decode(text, i)
    if m.get("batchLoadId") == sys.argv[1] and m.get("batchEndAt"): ended = m.get("batchResult") == "Success"
sys.exit(0 if ended else 1)' "$id" <<<"$out"; then found=1; break; fi
done
[ -n "$found" ] || { echo "FAIL: the stream never told batch load $id ended with success"; exit 1; }
[ "$(q "select count(*) from etl.load where batch_load_id = $id and execution_result = 'Success'")" = 3 ] ||
  { echo "FAIL: three loads expected"; exit 1; }

# Cancel while running: the customer page is slow.
curl -sf -X POST "$SIM_URL/_sim/faults" -d '{"faults":[{"face":"bc","target":"customer","kind":"slow","delay_ms":5000}]}' >/dev/null
out=$(call --protocol connect -d '{"action":"one_at_a_time","loadScope":"full","includeTableIds":[-18]}' \
  "$BASE_URL/etl_load.v1.EtlLoadService/EtlRun")
id=$(field batchLoadId <<<"$out")
for _ in $(seq 100); do [ -n "$(q "select batch_begin_at from etl.batch_load where batch_load_id = $id")" ] && break; sleep 0.1; done
out=$(call --protocol connect -d "{\"batchLoadId\":\"$id\"}" "$BASE_URL/etl_load.v1.EtlLoadService/EtlCancel")
[ "$(field wasCancelled <<<"$out")" = True ] || { echo "FAIL cancel: $out"; exit 1; }
for _ in $(seq 100); do [ "$(q "select batch_result from etl.batch_load where batch_load_id = $id")" = Cancelled ] && break; sleep 0.1; done
[ "$(q "select batch_result from etl.batch_load where batch_load_id = $id")" = Cancelled ] || { echo "FAIL: not cancelled"; exit 1; }
curl -sf -X POST "$SIM_URL/_sim/faults" -d '{"faults":[]}' >/dev/null
echo ok
