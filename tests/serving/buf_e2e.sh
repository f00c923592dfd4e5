#!/usr/bin/env bash
# `buf curl` (binary protobuf on the wire) against the fake service over
# Connect, gRPC and gRPC-Web, on HTTP/1.1 and with HTTP/2 prior knowledge.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
buf="$here/node/node_modules/.bin/buf"
[ -x "$buf" ] || { echo "buf is not installed: run scripts/setup"; exit 1; }
schema="$here/../../proto"
svc="$BASE_URL/etl_load.v1.EtlLoadService"
fails=0

# buf curl exits with 8 times the RPC code on an RPC error. A deadline may
# also pass on the client first under load (then it exits with 1).
expect() {  # expect NAME WANT_RC PATTERN -- buf curl args
  local name="$1" want_rc="$2" pattern="$3"
  shift 4
  local out rc
  out="$(timeout 30 "$buf" curl --schema "$schema" "$@" 2>&1)"
  rc=$?
  if [[ "$rc" =~ ^($want_rc)$ ]] && grep -qzE -- "$pattern" <<<"$out"; then
    echo "ok   $name"
  else
    echo "FAIL $name (rc $rc, want $want_rc; pattern $pattern)"
    sed 's/^/     | /' <<<"$out" | head -30
    fails=$((fails + 1))
  fi
}

for proto in connect grpc grpcweb; do
  for h2 in "" --http2-prior-knowledge; do
    [ "$proto" = grpc ] && [ -z "$h2" ] && continue  # gRPC needs HTTP/2; buf picks it anyway
    tag="$proto${h2:+ h2}"
    expect "$tag unary" 0 '"wasStarted": true.*"batchLoadId": "3".*"error": "act/full/me"' -- \
      --protocol "$proto" $h2 --data '{"action":"act","load_scope":"full","createdByUser":"me","include_table_ids":[1,2],"should_refresh_model":true}' \
      "$svc/EtlRun"
    expect "$tag stream" 0 '"batchLoadId": "1".*"batchLoadId": "2".*"batchLoadId": "3"' -- \
      --protocol "$proto" $h2 --data '{"since_time":"1970-01-01T00:00:03Z"}' "$svc/EtlBatchLoad"
    expect "$tag stream error" 16 '"batchLoadId": "2".*"code": "unknown".*"message": "stream failed"' -- \
      --protocol "$proto" $h2 --data '{"since_time":"1970-01-01T00:00:02.000000001Z"}' "$svc/EtlLoad"
    expect "$tag unary error" 16 '"code": "unknown".*"message": "boom"' -- \
      --protocol "$proto" $h2 --data '{"createdByUser":"fail"}' "$svc/EtlRunOption"
    expect "$tag deadline" "32|1" 'deadline_exceeded|deadline exceeded' -- \
      --protocol "$proto" $h2 --timeout 0.3s --data '{"createdByUser":"slow"}' "$svc/EtlRunOption"
  done
done

echo "$fails failure(s)"
[ "$fails" = 0 ]
