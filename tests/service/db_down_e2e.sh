#!/usr/bin/env bash
# With the database unreachable the service still starts and listens; closing
# unfinished batch loads fails and is logged; status calls fail with the
# unknown code and a short message (the SQL and the server's text stay in the
# log), and a cancel says "database unavailable". Run under with_service.sh with
# PG_CONN_OVERRIDE pointing nowhere.
set -euo pipefail
body=$(curl -s -X POST -H 'Content-Type: application/json' -d '{}' -w '\n%{http_code}' \
  "$BASE_URL/etl_load.v1.EtlLoadService/EtlBatchLoadBetween")
status=$(tail -1 <<<"$body")
json=$(head -n -1 <<<"$body")
[ "$status" = 500 ] || { echo "FAIL: HTTP $status: $json"; exit 1; }
grep -q '"code":"unknown"' <<<"$json" || { echo "FAIL: $json"; exit 1; }
grep -q '"message":"status query failed"' <<<"$json" || { echo "FAIL: message: $json"; exit 1; }
if grep -qi 'sql\|select' <<<"$json"; then echo "FAIL: internal text reaches the caller: $json"; exit 1; fi
grep -q 'pgw Query failed for sql: ' "$LOG_DIR"/tarnway-*.txt || { echo "FAIL: detail not logged"; exit 1; }
grep -q "Failed to close unfinished batch loads" "$LOG_DIR"/tarnway-*.txt || { echo "FAIL: not logged"; exit 1; }
grep -q "listening on 127.0.0.1:$PORT" "$LOG_DIR"/tarnway-*.txt || { echo "FAIL: not listening"; exit 1; }
# A cancel answers in its response, with a short text: no address, no SQL.
json=$(curl -s -X POST -H 'Content-Type: application/json' -d '{"batchLoadId":"5"}' \
  "$BASE_URL/etl_load.v1.EtlLoadService/EtlCancel")
grep -q '"cancelErrorMessage":"cancel failed: database unavailable"' <<<"$json" || { echo "FAIL: cancel: $json"; exit 1; }
if grep -qi 'sql\|select\|port\|127\.' <<<"$json"; then echo "FAIL: internal text reaches the caller: $json"; exit 1; fi
grep -q 'failed to cancel batch_load_id=5 in database: ' "$LOG_DIR"/tarnway-*.txt || { echo "FAIL: cancel detail not logged"; exit 1; }
# gRPC: the same failure as grpc-status 2 (unknown).
hdrs=$(curl -s -o /dev/null -D - --http2-prior-knowledge -X POST -H 'Content-Type: application/grpc' -H 'TE: trailers' \
  --data-binary @<(printf '\x00\x00\x00\x00\x00') "$BASE_URL/etl_load.v1.EtlLoadService/EtlLoadBetween")
grep -qi '^grpc-status: 2' <<<"$hdrs" || { echo "FAIL: grpc: $hdrs"; exit 1; }
echo ok
