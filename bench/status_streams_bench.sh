#!/usr/bin/env bash
# Status-stream benchmark (not a test): the real service in a Release build
# over a throwaway PostgreSQL, N open EtlLoad streams while load 1 changes
# every 100 ms; prints the server's resident memory and threads, status
# queries per second, the change-to-message delay on every stream and unary
# EtlRunOption latency while the streams are open (bench/status_streams.mjs).
# Usage: bench/status_streams_bench.sh [streams, default 10000] [seconds per phase, default 10]
# BENCH_TREE=DIR measures the tree in DIR instead (for figures before a change).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
tree="${BENCH_TREE:-$here}"
n="${1:-10000}" secs="${2:-10}"
build="$tree/build-bench-streams"
cmake -S "$tree" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWAY_SANITIZE=OFF >/dev/null
ninja -C "$build" tarnway tarnway-kryx tarnway-db >/dev/null
pgdir="$(mktemp -d /tmp/tarnway-bench-pg.XXXXXX)"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
conn="$("$here/tests/pg/pgtest.sh" start "$pgdir" "$port")"
trap '"$here/tests/pg/pgtest.sh" stop "$pgdir"' EXIT
"$build/tarnway-db" migrate --conn "$conn" >/dev/null
psql "$conn" -q -f "$here/tests/service/seed.sql"
export TARNWAY_TEST_PG="$conn" BENCH_N="$n" BENCH_SECS="$secs" BENCH_JS="$here/bench/status_streams.mjs"
"$here/tests/service/with_service.sh" "$build/tarnway" "$build/tarnway-kryx" \
  bash -c 'node "$BENCH_JS" "$BASE_URL" "$BENCH_N" "$SERVICE_PID" "$PGCONN" "$BENCH_SECS"'
