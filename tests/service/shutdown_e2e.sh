#!/usr/bin/env bash
# Streams the client leaves end on the server: after every client has gone, a
# SIGTERM stops the service at once (a stream still running would hold the
# shutdown for its 30-second deadline). Run under with_service.sh.
set -euo pipefail
for _ in 1; do
  timeout 2 curl -s -N -o /dev/null -X POST -H 'Content-Type: application/connect+json' \
    --data-binary @<(printf '\x00\x00\x00\x00\x02{}') "$BASE_URL/etl_load.v1.EtlLoadService/EtlLoad" || true
  timeout 2 curl -s -N -o /dev/null --http2-prior-knowledge -X POST -H 'Content-Type: application/grpc' \
    -H 'TE: trailers' --data-binary @<(printf '\x00\x00\x00\x00\x00') \
    "$BASE_URL/etl_load.v1.EtlLoadService/EtlBatchLoad" || true
done
start=$(date +%s%N)
kill -TERM "$SERVICE_PID"
for _ in $(seq 100); do kill -0 "$SERVICE_PID" 2>/dev/null || break; sleep 0.05; done
if kill -0 "$SERVICE_PID" 2>/dev/null; then
  echo "FAIL: the service still runs 5 s after SIGTERM with no client left"; exit 1
fi
for _ in $(seq 1000); do [ -s "$SERVICE_EXIT_FILE" ] && break; sleep 0.05; done
rc=$(cat "$SERVICE_EXIT_FILE")
[ "$rc" -eq 0 ] || { echo "FAIL: exit status $rc"; cat "$SERVICE_LOG"; exit 1; }
grep -q "shutting down — waiting for active requests to finish..." "$LOG_DIR"/tarnway-*.txt ||
  { echo "FAIL: no shutdown line in the log"; exit 1; }
echo "stopped in $(( ($(date +%s%N) - start) / 1000000 )) ms"
