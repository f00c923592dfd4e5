#!/usr/bin/env bash
# Runs tarnway-sim and the real service, configured for it, against the test
# database in a working folder of their own, then runs the given command with
# BASE_URL, SIM_URL, PGCONN, SERVICE_PID, SERVICE_LOG, LOG_DIR, WORK and
# START_SERVICE (a script that starts the service again after it stopped) set.
# Usage: with_stack.sh <tarnway> <tarnway-kryx> <tarnway-sim> <command> [args...]
# SIM_ARGS adds simulator options; SERVICE_ENV adds KEY=VALUE settings.
set -euo pipefail
tarnway="$1" kryx="$2" simbin="$3"; shift 3
: "${TARNWAY_TEST_PG:?the test database connection string}"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d /tmp/tarnway-stack.XXXXXX)"
mkdir -p "$work/config"
sim_pid=
cleanup() {
  [ -s "$work/pid" ] && kill "$(cat "$work/pid")" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck disable=SC2086
"$simbin" --listen 127.0.0.1:0 --rows 40 --pbi-unknown-polls 0 ${SIM_ARGS:-} >"$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 600); do grep -q '^listening on' "$work/sim.out" && break; sleep 0.05; done
SIM_URL="http://$(awk '/^listening on/ {print $3}' "$work/sim.out")"
PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
USER_KEY="$(openssl rand -base64 48 | tr -d '\n')"
export USER_KEY
# shellcheck source=../../scripts/lib/service_env.sh
. "$here/../../scripts/lib/service_env.sh"
# shellcheck disable=SC2086
service_env "$kryx" "$TARNWAY_TEST_PG" "$SIM_URL" "127.0.0.1:$PORT" "$work/logs" \
  DB_UPDATE_TIMEOUT_MS=5000 DB_MAX_CONNS=20 RETRY_DELAY_MINUTES=1 ${SERVICE_ENV:-} >"$work/config/.kryx"

cat >"$work/start.sh" <<START
#!/usr/bin/env bash
# Starts the service in the background and waits until it listens.
cd "$work"
"$tarnway" >>"$work/service.out" 2>&1 &
echo \$! >"$work/pid"
for _ in \$(seq 600); do
  (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && exit 0
  kill -0 "\$(cat "$work/pid")" 2>/dev/null || { cat "$work/service.out"; exit 1; }
  sleep 0.05
done
exit 1
START
chmod +x "$work/start.sh"
"$work/start.sh"
export PORT SIM_URL BASE_URL="http://127.0.0.1:$PORT" PGCONN="$TARNWAY_TEST_PG" WORK="$work"
export SERVICE_LOG="$work/service.out" LOG_DIR="$work/logs" START_SERVICE="$work/start.sh"
SERVICE_PID="$(cat "$work/pid")"
export SERVICE_PID
"$@"
