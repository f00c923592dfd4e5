#!/usr/bin/env bash
# The serving loop's signals and exits: a clean shutdown, a shutdown held up
# by an open stream until its deadline (a second signal changing nothing), a
# bind failure, and the default address.
set -uo pipefail
server="$1"
work="$(mktemp -d)"
pids=()
trap 'for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done; rm -rf "$work"' EXIT
fails=0
ok() { echo "ok   $1"; }
bad() { echo "FAIL $1"; sed 's/^/     | /' "$2" 2>/dev/null; fails=$((fails + 1)); }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 600); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

# 1. Idle server: SIGTERM ends it at once with status 0 after the clean-up.
port=$(free_port)
LISTEN_ADDR="127.0.0.1:$port" "$server" >"$work/1.log" 2>&1 &
pid=$!; pids+=("$pid")
wait_port "$port"
kill -TERM "$pid"; wait "$pid"; rc=$?
if [ $rc = 0 ] && grep -q "listening on 127.0.0.1:$port" "$work/1.log" &&
  grep -q "shutting down — waiting for active requests to finish..." "$work/1.log" &&
  grep -q "clean-up done" "$work/1.log" && ! grep -q "server shutdown error" "$work/1.log"; then
  ok "idle shutdown"
else bad "idle shutdown (rc $rc)" "$work/1.log"; fi

# 2. An open stream holds the shutdown until the deadline; a second signal changes nothing.
port=$(free_port)
LISTEN_ADDR="127.0.0.1:$port" TARNWAY_TEST_SHUTDOWN_MS=1500 "$server" >"$work/2.log" 2>&1 &
pid=$!; pids+=("$pid")
wait_port "$port"
curl -s -N -H 'Content-Type: application/connect+json' --data-binary @<(printf '\x00\x00\x00\x00\x02{}') \
  "http://127.0.0.1:$port/etl_load.v1.EtlLoadService/EtlLoad" >"$work/stream.out" 2>&1 &
curl_pid=$!; pids+=("$curl_pid")
for _ in $(seq 600); do grep -q "stream waiting" "$work/2.log" && break; sleep 0.05; done
start=$(date +%s%N)
kill -INT "$pid"
sleep 0.3
kill -TERM "$pid"
sleep 0.2
refused=0
curl -s -m 2 "http://127.0.0.1:$port/" >/dev/null 2>&1 || refused=1
wait "$pid"; rc=$?
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
if [ $rc = 0 ] && [ $elapsed_ms -ge 1400 ] && [ $refused = 1 ] &&
  [ "$(grep -c 'shutting down' "$work/2.log")" = 1 ] &&
  grep -q "server shutdown error: context deadline exceeded" "$work/2.log" && grep -q "clean-up done" "$work/2.log"; then
  ok "shutdown waits for an open stream until the deadline (${elapsed_ms} ms)"
else bad "stream shutdown (rc $rc, ${elapsed_ms} ms, refused $refused)" "$work/2.log"; fi
wait "$curl_pid" 2>/dev/null

# 3. The address is taken: "server error: ..." and status 1, no clean-up.
port=$(free_port)
python3 -c "import socket,time; s=socket.socket(); s.bind(('127.0.0.1',$port)); s.listen(); time.sleep(5)" &
holder=$!; pids+=("$holder")
wait_port "$port"
LISTEN_ADDR="127.0.0.1:$port" timeout 5 "$server" >"$work/3.log" 2>&1; rc=$?
if [ $rc = 1 ] && grep -q "server error: listen tcp 127.0.0.1:$port: bind: Address already in use" "$work/3.log" &&
  ! grep -q "clean-up done" "$work/3.log"; then
  ok "bind failure"
else bad "bind failure (rc $rc)" "$work/3.log"; fi
kill "$holder" 2>/dev/null

# 4. LISTEN_ADDR empty means ":8080" (the port may be taken on a shared machine).
LISTEN_ADDR="" "$server" >"$work/4.log" 2>&1 &
pid=$!; pids+=("$pid")
for _ in $(seq 600); do grep -q "listening on\|server error" "$work/4.log" && break; sleep 0.05; done
kill -TERM "$pid" 2>/dev/null; wait "$pid"
if grep -q "listening on :8080\|server error: listen tcp :8080:" "$work/4.log"; then ok "default address"
else bad "default address" "$work/4.log"; fi

echo "$fails failure(s)"
[ "$fails" = 0 ]
