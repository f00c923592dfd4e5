#!/usr/bin/env bash
# Starts the fake service over TLS in a working folder of its own (throwaway
# certificates in tls/, config/.kryx, a small web root), runs the given command
# and stops the service.
# Usage: with_tls_server.sh <fake_server> <tarnway-kryx> [--mtls] [--tokens] [--set KEY=VALUE]... <command> [args...]
#   --mtls    callers must present a certificate signed by tls/ca.pem
#   --tokens  S_API_TOKENS holds reader (read), operator (operate) and spare
#             (operate, there to be revoked); CORS_ALLOWED_ORIGINS is set
#   --set     one more setting
# The command sees: WORK, CERTS, BASE_URL (https), ADDR, PORT, SERVER_LOG,
# SERVER_PID, KRYX, KRYX_FILE, USER_KEY, ORIGIN, PROTO_DIR and, with --tokens,
# TOKEN_READ, TOKEN_OPERATE, TOKEN_SPARE.
set -euo pipefail
server="$(realpath "$1")" KRYX="$(realpath "$2")"; shift 2
mtls=0 tokens=0 extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --mtls) mtls=1 ;;
    --tokens) tokens=1 ;;
    --set) extra+=("$2"); shift ;;
    *) break ;;
  esac
  shift
done
here="$(cd "$(dirname "$0")" && pwd)"
export KRYX PROTO_DIR="${PROTO_DIR:-$here/../../proto}"
export WORK="$(mktemp -d /tmp/tarnway-tls.XXXXXX)"
export CERTS="$WORK/tls" KRYX_FILE="$WORK/config/.kryx" SERVER_LOG="$WORK/server.log" ORIGIN="https://dash.example"
mkdir -p "$WORK/config" "$WORK/www"
echo "hello" >"$WORK/www/a.txt"
"$here/../../scripts/lib/tls_certs.sh" "$CERTS"
USER_KEY="$(openssl rand -base64 48 | tr -d '\n')"
export USER_KEY
PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
export PORT ADDR="127.0.0.1:$PORT" BASE_URL="https://127.0.0.1:$PORT"

{
  echo "LISTEN_ADDR=$ADDR"
  echo "WEB_ROOT_DIR=$WORK/www"
  echo "TLS_CERT_FILE=$CERTS/server.pem"
  echo "TLS_KEY_FILE=$CERTS/server.key"
  [ "$mtls" = 1 ] && echo "TLS_CLIENT_CA_FILE=$CERTS/ca.pem"
  if [ "$tokens" = 1 ]; then
    # Distinct prefixes, so that a token found in the log is easy to name.
    TOKEN_READ="rd$(openssl rand -hex 16)" TOKEN_OPERATE="op$(openssl rand -hex 16)" TOKEN_SPARE="sp$(openssl rand -hex 16)"
    export TOKEN_READ TOKEN_OPERATE TOKEN_SPARE
    printf %s "reader:read:$TOKEN_READ,operator:operate:$TOKEN_OPERATE,spare:operate:$TOKEN_SPARE" |
      "$KRYX" encrypt S_API_TOKENS
    echo "CORS_ALLOWED_ORIGINS=$ORIGIN"
  fi
  [ ${#extra[@]} = 0 ] || printf '%s\n' "${extra[@]}"
} >"$KRYX_FILE"

# The fake service takes its settings from the environment; on SIGHUP it
# reads the tokens again from config/.kryx under its working folder.
mapfile -t settings <"$KRYX_FILE"
(cd "$WORK" && exec env "${settings[@]}" TARNWAY_TEST_SHUTDOWN_MS="${TARNWAY_TEST_SHUTDOWN_MS:-2000}" "$server") \
  >"$SERVER_LOG" 2>&1 &
export SERVER_PID=$!
cleanup() {
  local rc=$?
  kill "$SERVER_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
  # A sanitizer report (the test build has ASan and UBSan) fails the run.
  if grep -qE 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$SERVER_LOG"; then
    grep -A30 -E 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$SERVER_LOG" | head -60
    rc=1
  fi
  rm -rf "$WORK"
  exit "$rc"
}
trap cleanup EXIT
for _ in $(seq 600); do
  (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break
  kill -0 "$SERVER_PID" 2>/dev/null || { echo "the service did not start:"; cat "$SERVER_LOG"; exit 1; }
  sleep 0.05
done
"$@"
