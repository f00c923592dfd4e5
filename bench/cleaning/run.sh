#!/usr/bin/env bash
# Builds the cleaning benchmark (release, no sanitizers) in build-bench/ and
# runs it: page cleaning against simdjson's bare parse of the same pages.
#   bench/cleaning/run.sh [--rows N] [--repeats N] [--tables a,b]
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWAY_SANITIZE=OFF -DTARNWAY_BENCH=ON \
  -DTARNWAY_TESTS=OFF >/dev/null
ninja -C build-bench -j2 bench_cleaning >/dev/null || { ninja -C build-bench -j2 bench_cleaning; exit 1; }
build-bench/bench/cleaning/bench_cleaning "$@"
