#!/usr/bin/env bash
# Builds the benchmark (release, no sanitizers) in build-bench/, starts a
# throwaway PostgreSQL, migrates it and runs bench_copier against it.
#   bench/copier/run.sh [bench_copier options]
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWAY_BENCH=ON -DTARNWAY_TESTS=OFF >/dev/null
ninja -C build-bench -j2 bench_copier tarnway-db >/dev/null || { ninja -C build-bench -j2 bench_copier tarnway-db; exit 1; }
dir=/tmp/tarnway-bench-copier-$$
conn=$(tests/pg/pgtest.sh start "$dir" $((30000 + $$ % 10000)))
trap 'tests/pg/pgtest.sh stop "$dir"' EXIT
build-bench/tarnway-db migrate --conn "$conn" >/dev/null
psql_bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)/psql
build-bench/bench/copier/bench_copier --pg "$conn" --psql "$psql_bin" "$@"
