#!/usr/bin/env bash
# Abuse benchmark (not a test): the real service against a throwaway
# PostgreSQL seeded with 3,000 failed loads carrying 3 KB error details (so
# EtlLoadBetween answers about 10 MB), under each of five abusive patterns
# (abuse.mjs), with a well-behaved client calling EtlRunOption every 250 ms.
# For each: the service's resident memory at the start, at its peak and 60 s
# after the abusers stopped; the good client's p50/p99 and failures; whether
# the service is still alive. One JSON line per pattern.
# Usage: bench/abuse/run.sh [pattern ...]   (default: all five)
# ABUSE_BENCH_BIN=DIR measures the tarnway, tarnway-kryx and tarnway-db of DIR (another
# tree's Release build) instead of this tree's. ABUSE_SECONDS (default 45) and
# SETTLE_SECONDS (default 60) set the abuse and the wait after it.
set -euo pipefail
cd "$(dirname "$0")/../.."
root="$PWD"
patterns=("$@")
[ ${#patterns[@]} -gt 0 ] || patterns=(zero-window h1-bodies large-answers static-stall silent)
if [ -n "${ABUSE_BENCH_BIN:-}" ]; then
  bin="$ABUSE_BENCH_BIN"
else
  # A build of its own, every option given: nothing comes from another benchmark's cache.
  cmake -S . -B build-bench-abuse -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWAY_SANITIZE=OFF -DTARNWAY_TESTS=ON \
    -DTARNWAY_BENCH=OFF -DTARNWAY_FUZZ=OFF >/dev/null
  ninja -C build-bench-abuse tarnway tarnway-kryx tarnway-db >/dev/null
  bin="$root/build-bench-abuse"
fi
command -v psql >/dev/null || { echo "psql (Debian postgresql-client) is required"; exit 1; }

work="$(mktemp -d /tmp/tarnway-abuse.XXXXXX)"
chmod 755 "$work"
pgport="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
pgconn="$(tests/pg/pgtest.sh start "$work/pg" "$pgport")"
trap 'tests/pg/pgtest.sh stop "$work/pg" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
"$bin/tarnway-db" migrate --conn "$pgconn" >/dev/null

# The static file of the static pattern: a 320 KB script.
mkdir -p "$work/web"
head -c $((320 * 1024)) /dev/zero | tr '\0' 'w' >"$work/web/page.js"
chmod -R a+rX "$work/web"

for p in "${patterns[@]}"; do
  # A fresh service for each pattern, seeded once it has made its schema.
  PGOPTIONS="-c client_min_messages=warning" WEB_ROOT_DIR="$work/web" TARNWAY_TEST_PG="$pgconn" tests/service/with_service.sh "$bin/tarnway" "$bin/tarnway-kryx" \
    bash -c 'psql "$PGCONN" -v ON_ERROR_STOP=1 -q -f "$0/bench/abuse/seed.sql" >/dev/null
             node "$0/bench/abuse/abuse.mjs" "$1"' "$root" "$p"
done
