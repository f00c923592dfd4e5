#!/usr/bin/env bash
# Builds the copy benchmark (Release, no sanitizers) and runs it against a throwaway cluster.
#   bench/run_copy_bench.sh [ROWS] [REPEATS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWAY_BENCH=ON -DTARNWAY_TESTS=OFF >/dev/null
ninja -C "$build" -j2 bench_copy >/dev/null
dir=/tmp/tarnway-bench-pg-$$
port=$((40000 + $$ % 20000))
conn=$("$root/tests/pg/pgtest.sh" start "$dir" "$port")
trap '"$root/tests/pg/pgtest.sh" stop "$dir"' EXIT
"$build/bench/bench_copy" "$conn" "${1:-200000}" "${2:-3}"
