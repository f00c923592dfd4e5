#!/usr/bin/env bash
# Starts the fake service on a free loopback port with a small web root, runs
# the given command with BASE_URL, PORT, WEB_ROOT, SERVER_LOG and SERVER_PID
# set, then stops the service.
# Usage: with_server.sh <fake_server> <command> [args...]
set -euo pipefail
server="$1"; shift
work="$(mktemp -d /tmp/tarnway-serving.XXXXXX)"
export WEB_ROOT="$work/www"
mkdir -p "$WEB_ROOT/sub"
echo "hello" >"$WEB_ROOT/a.txt"
echo "<h1>index</h1>" >"$WEB_ROOT/index.html"
echo "nested" >"$WEB_ROOT/sub/b.txt"
echo "secret" >"$work/secret.txt"
ln -s "$work/secret.txt" "$WEB_ROOT/leak.txt"
ln -s "$work" "$WEB_ROOT/up"
PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
export PORT BASE_URL="http://127.0.0.1:$PORT" SERVER_LOG="$work/server.log"
LISTEN_ADDR="127.0.0.1:$PORT" WEB_ROOT_DIR="$WEB_ROOT" TARNWAY_TEST_SHUTDOWN_MS="${TARNWAY_TEST_SHUTDOWN_MS:-2000}" \
  "$server" >"$SERVER_LOG" 2>&1 &
export SERVER_PID=$!
cleanup() {
  kill "$SERVER_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 600); do
  (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break
  sleep 0.05
done
"$@"
