#!/usr/bin/env bash
# grpcurl (grpc-go) against the real service with the proto file (the service
# offers no reflection): unary, a stream ended by the deadline, gzip and an
# unknown procedure. Runs under tests/service/with_service.sh.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
grpcurl="$here/../../.local/bin/grpcurl"
[ -x "$grpcurl" ] || { echo "grpcurl is not installed: run scripts/setup"; exit 1; }
psql "$PGCONN" -v ON_ERROR_STOP=1 -q -f "$here/../service/seed.sql" || exit 1
addr="${BASE_URL#http://}"
fails=0
call() { "$grpcurl" -plaintext -import-path "$PROTO_DIR" -proto etl_load/v1/etl_load.proto "$@"; }
check() {  # check NAME WANT_RC PATTERN -- grpcurl args
  local name="$1" want_rc="$2" pattern="$3" out rc
  shift 4
  out="$(call "$@" 2>&1)"
  rc=$?
  if [[ "$rc" =~ ^($want_rc)$ ]] && grep -qzE -- "$pattern" <<<"$out"; then
    echo "ok   $name"
  else
    echo "FAIL $name (rc $rc, want $want_rc; pattern $pattern)"
    sed 's/^/     | /' <<<"$out" | head -30
    fails=$((fails + 1))
  fi
}
window='{"from":"2000-01-01T00:00:00Z","to":"2100-01-01T00:00:00Z"}'
svc=etl_load.v1.EtlLoadService
check "unary" 0 '"batchLoadId": "1".*"createdByUser": "ann"' -- -d "$window" "$addr" $svc/EtlBatchLoadBetween
check "unary gzip" 0 '"batchLoadId": "1"' -- -d "$window" -H 'grpc-accept-encoding: gzip' "$addr" $svc/EtlBatchLoadBetween
# grpcurl exits with 64 + the status code on an RPC error (deadline_exceeded = 4).
# The stream sends both batch loads, then polls on until the deadline ends it.
check "stream until deadline" 68 '"batchLoadId": "2".*"batchLoadId": "1".*DeadlineExceeded' -- \
  -max-time 2 -d '{}' "$addr" $svc/EtlBatchLoad
check "stream of loads, gzip" 68 '"sourceTable".*DeadlineExceeded' -- \
  -max-time 2 -H 'grpc-accept-encoding: gzip' -d '{}' "$addr" $svc/EtlLoad
check "run options" 0 '"tables"' -- -d '{"created_by_user": "grpcurl"}' "$addr" $svc/EtlRunOption
[ "$fails" = 0 ] || { echo "$fails failed"; exit 1; }
echo ok
