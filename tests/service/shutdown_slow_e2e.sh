#!/usr/bin/env bash
# A stream still open at SIGTERM holds the shutdown for the full 30-second
# deadline; then the service logs the shutdown error, closes the pool and
# exits 0. Run under with_service.sh.
set -euo pipefail
curl -s -N -o /dev/null -X POST -H 'Content-Type: application/connect+json' \
  --data-binary @<(printf '\x00\x00\x00\x00\x02{}') "$BASE_URL/etl_load.v1.EtlLoadService/EtlLoad" &
client=$!
sleep 1
start=$(date +%s)
kill -TERM "$SERVICE_PID"
sleep 1
kill -TERM "$SERVICE_PID" 2>/dev/null || true  # a second signal changes nothing
for _ in $(seq 1000); do [ -s "$SERVICE_EXIT_FILE" ] && break; sleep 0.05; done
rc=$(cat "$SERVICE_EXIT_FILE")
took=$(( $(date +%s) - start ))
kill "$client" 2>/dev/null || true
[ "$rc" -eq 0 ] || { echo "FAIL: exit status $rc"; exit 1; }
[ "$took" -ge 29 ] && [ "$took" -le 40 ] || { echo "FAIL: stopped after $took s"; exit 1; }
grep -q "server shutdown error:" "$LOG_DIR"/tarnway-*.txt || { echo "FAIL: no shutdown error logged"; exit 1; }
echo "stopped after $took s"
