#!/usr/bin/env bash
# METRICS_OPEN=true (the service run with --tokens --set METRICS_OPEN=true):
# /metrics answers without a token while the procedures still want one.
set -uo pipefail
source "$(dirname "$0")/lib.sh"
code() { curl -sS -o /dev/null -w '%{http_code}' --cacert "$CERTS/ca.pem" "$@"; }
check "metrics without a token" 0 '^200$' -- code "$BASE_URL/metrics"
check "metrics with a wrong token" 0 '^200$' -- code -H "Authorization: Bearer nottherightone12345" "$BASE_URL/metrics"
check "a procedure without a token" 0 '^401$' -- code -H 'Content-Type: application/json' -d '{}' "$svc/EtlRunOption"
check "a procedure with a read token" 0 '^200$' -- \
  code -H "Authorization: Bearer $TOKEN_READ" -H 'Content-Type: application/json' -d '{}' "$svc/EtlRunOption"
finish
