#!/usr/bin/env bash
# Runs tarnway-sim and the real service, configured for it, against the test
# database in a working folder of their own, then runs the given command with
# BASE_URL, SIM_URL, PGCONN, SERVICE_PID, SERVICE_LOG, LOG_DIR, WORK and
# START_SERVICE (a script that starts the service again after it stopped) set.
# Usage: with_stack.sh <tarnway> <tarnway-kryx> <tarnway-sim> <command> [args...]
# SIM_ARGS adds simulator options; SERVICE_ENV adds KEY=VALUE settings.
# STACK_TLS=1 serves HTTPS with a throwaway CA's certificate (BASE_URL is
# https://127.0.0.1:PORT; CA_FILE the CA, NODE_EXTRA_CA_CERTS set to it).
# STACK_TOKENS (name:role:token,...) turns caller tokens on: stored encrypted
# as S_API_TOKENS, with CORS_ALLOWED_ORIGINS the service's own origin unless
# SERVICE_ENV says otherwise.
# STACK_INSTANCES=2 starts a second service on the same database and simulator,
# in a folder and on a port of its own: the same variables with the suffix _B.
set -euo pipefail
tarnway="$1" kryx="$2" simbin="$3"; shift 3
: "${TARNWAY_TEST_PG:?the test database connection string}"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d /tmp/tarnway-stack.XXXXXX)"
instances="${STACK_INSTANCES:-1}"
case "$instances" in 1 | 2) ;; *) echo "STACK_INSTANCES must be 1 or 2" >&2; exit 2 ;; esac
sim_pid=
cleanup() {
  local d
  for d in "$work" "$work/b"; do
    [ -s "$d/pid" ] && kill "$(cat "$d/pid")" 2>/dev/null || true
  done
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
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
USER_KEY="$(openssl rand -base64 48 | tr -d '\n')"
export USER_KEY
# shellcheck source=../../scripts/lib/service_env.sh
. "$here/../../scripts/lib/service_env.sh"
scheme=http
tls_env=()
if [ "${STACK_TLS:-}" = 1 ]; then
  scheme=https
  "$here/../../scripts/lib/tls_certs.sh" "$work/tls"
  tls_env=("TLS_CERT_FILE=$work/tls/server.pem" "TLS_KEY_FILE=$work/tls/server.key")
  export CA_FILE="$work/tls/ca.pem" NODE_EXTRA_CA_CERTS="$work/tls/ca.pem"
fi

# A service folder: its settings in DIR/config/.kryx (found from DIR, its
# working directory), logs in DIR/logs, output in DIR/service.out, pid in
# DIR/pid, and DIR/start.sh to start it.
prepare() {
  local dir=$1 port=$2 auth_env=()
  mkdir -p "$dir/config"
  [ -n "${STACK_TOKENS:-}" ] && auth_env=("CORS_ALLOWED_ORIGINS=$scheme://127.0.0.1:$port")
  # shellcheck disable=SC2086
  service_env "$kryx" "$TARNWAY_TEST_PG" "$SIM_URL" "127.0.0.1:$port" "$dir/logs" \
    DB_UPDATE_TIMEOUT_MS=5000 DB_MAX_CONNS=20 RETRY_DELAY_MINUTES=1 "${tls_env[@]}" "${auth_env[@]}" \
    ${SERVICE_ENV:-} >"$dir/config/.kryx"
  if [ -n "${STACK_TOKENS:-}" ]; then printf %s "$STACK_TOKENS" | "$kryx" encrypt S_API_TOKENS >>"$dir/config/.kryx"; fi
  cat >"$dir/start.sh" <<START
#!/usr/bin/env bash
# Starts the service in the background and waits until it listens.
cd "$dir"
"$tarnway" >>"$dir/service.out" 2>&1 &
echo \$! >"$dir/pid"
for _ in \$(seq 600); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && exit 0
  kill -0 "\$(cat "$dir/pid")" 2>/dev/null || { cat "$dir/service.out"; exit 1; }
  sleep 0.05
done
exit 1
START
  chmod +x "$dir/start.sh"
}

PORT="$(free_port)"
prepare "$work" "$PORT"
"$work/start.sh"
export PORT SIM_URL BASE_URL="$scheme://127.0.0.1:$PORT" PGCONN="$TARNWAY_TEST_PG" WORK="$work"
export SERVICE_LOG="$work/service.out" LOG_DIR="$work/logs" START_SERVICE="$work/start.sh"
SERVICE_PID="$(cat "$work/pid")"
export SERVICE_PID

if [ "$instances" = 2 ]; then
  PORT_B="$(free_port)"
  prepare "$work/b" "$PORT_B"
  "$work/b/start.sh"
  export PORT_B BASE_URL_B="$scheme://127.0.0.1:$PORT_B" WORK_B="$work/b"
  export SERVICE_LOG_B="$work/b/service.out" LOG_DIR_B="$work/b/logs" START_SERVICE_B="$work/b/start.sh"
  SERVICE_PID_B="$(cat "$work/b/pid")"
  export SERVICE_PID_B
fi
"$@"
