#!/usr/bin/env bash
# buf curl against the real service: each protocol, HTTP/1.1 and HTTP/2,
# unary and a stream. Run under with_service.sh after the database is seeded.
set -euo pipefail
buf="$(dirname "$0")/../serving/node/node_modules/.bin/buf"
psql "$PGCONN" -v ON_ERROR_STOP=1 -q -f "$(dirname "$0")/seed.sql"
call() { "$buf" curl --schema "$PROTO_DIR/etl_load/v1/etl_load.proto" "$@"; }
for proto in connect grpc grpcweb; do
  for h in "" --http2-prior-knowledge; do
    [ "$proto" = grpc ] && [ -z "$h" ] && continue  # gRPC needs HTTP/2
    out=$(call --protocol "$proto" $h -d '{"from":"2000-01-01T00:00:00Z","to":"2100-01-01T00:00:00Z"}' \
      "$BASE_URL/etl_load.v1.EtlLoadService/EtlBatchLoadBetween")
    # The queued batch load has not begun, so only the running one is in the window.
    [ "$(grep -c '"batchLoadId"' <<<"$out")" = 1 ] || { echo "FAIL $proto $h: $out"; exit 1; }
    # A stream: read until both batch loads came, then leave.
    out=$(timeout 3 "$buf" curl --schema "$PROTO_DIR/etl_load/v1/etl_load.proto" --protocol "$proto" $h -d '{}' \
      "$BASE_URL/etl_load.v1.EtlLoadService/EtlBatchLoad" || true)
    [ "$(grep -c '"batchLoadId"' <<<"$out")" -ge 2 ] || { echo "FAIL stream $proto $h: $out"; exit 1; }
  done
done
echo ok
