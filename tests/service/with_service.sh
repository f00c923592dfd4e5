#!/usr/bin/env bash
# Runs the real service against the test database in a working folder of its
# own (config/.kryx with the encrypted connection string, logs), then runs the
# given command with BASE_URL, PORT, PGCONN, SERVICE_PID, SERVICE_LOG and
# LOG_DIR set, and stops the service.
# Usage: with_service.sh <tarnway> <tarnway-kryx> <command> [args...]
# PG_CONN_OVERRIDE replaces the service's connection string (the test database
# stays in PGCONN for seeding).
set -euo pipefail
tarnway="$1" kryx="$2"; shift 2
: "${TARNWAY_TEST_PG:?the test database connection string}"
work="$(mktemp -d /tmp/tarnway-service.XXXXXX)"
mkdir -p "$work/config"
PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
USER_KEY="$(openssl rand -base64 48 | tr -d '\n')"
export USER_KEY
{
  echo "BASE_LOG_DIR=$work/logs"
  echo "LOG_LEVEL=info"
  printf %s "${PG_CONN_OVERRIDE:-$TARNWAY_TEST_PG}" | "$kryx" encrypt PG_CONN_STR
  echo "DB_UPDATE_TIMEOUT_MS=5000"
  echo "DB_MIN_CONNS=1"
  echo "DB_MAX_CONNS=20"
  echo "LISTEN_ADDR=127.0.0.1:$PORT"
} >"$work/config/.kryx"
export PORT BASE_URL="http://127.0.0.1:$PORT" PGCONN="$TARNWAY_TEST_PG" SERVICE_LOG="$work/service.out" LOG_DIR="$work/logs"
# The service's exit status lands in $SERVICE_EXIT_FILE when it ends.
export SERVICE_EXIT_FILE="$work/exit_status"
(
  cd "$work"
  "$tarnway" &
  echo $! >"$work/pid"
  wait $! && echo 0 >"$SERVICE_EXIT_FILE" || echo $? >"$SERVICE_EXIT_FILE"
) >"$SERVICE_LOG" 2>&1 &
runner=$!
for _ in $(seq 1500); do [ -s "$work/pid" ] && break; sleep 0.02; done
export SERVICE_PID="$(cat "$work/pid")"
cleanup() {
  kill "$SERVICE_PID" 2>/dev/null || true
  wait "$runner" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 600); do
  (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break
  kill -0 "$SERVICE_PID" 2>/dev/null || { cat "$SERVICE_LOG"; exit 1; }
  sleep 0.05
done
"$@"
