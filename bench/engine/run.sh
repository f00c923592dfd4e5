#!/usr/bin/env bash
# Builds the engine benchmark (Release, no sanitizers) in build-bench/, starts
# a throwaway PostgreSQL and the simulator as its own process, and runs every
# catalogue table through the engine at 1, 2, 4 and 8 workers, then the same
# rows by hand with psql (three rounds): \copy into staging alone, and \copy
# followed by each table's lake step, each in one and in two sessions; last, two
# runs at four workers with small pages, one with four times the rows of the
# other, for the memory comparison.
#   bench/engine/run.sh [ROWS_PER_TABLE] [FETCH_SIZE]
# BENCH_CONCURRENCY (default "1 2 4 8") picks the worker counts; BENCH_MEMORY=0
# skips the memory runs.
set -euo pipefail
cd "$(dirname "$0")/../.."
rows=${1:-300}
fetch=${2:-5000}
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWAY_BENCH=ON -DTARNWAY_TESTS=OFF \
  -DTARNWAY_SANITIZE=OFF >/dev/null
ninja -C build-bench -j2 bench_engine tarnway-db tarnway-sim >/dev/null || { ninja -C build-bench -j2 bench_engine tarnway-db tarnway-sim; exit 1; }
tmp=$(mktemp -d /tmp/tarnway-bench-engine.XXXXXX)
dir=/tmp/tarnway-bench-engine-pg-$$
conn=$(tests/pg/pgtest.sh start "$dir" $((30000 + $$ % 10000)))
sim_pid=
start_sim() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
  : >"$tmp/sim.out"
  build-bench/tarnway-sim --listen 127.0.0.1:0 --flat --rows "$1" --page-size 20000 >"$tmp/sim.out" 2>"$tmp/sim.err" &
  sim_pid=$!
  for _ in $(seq 100); do grep -q '^listening on' "$tmp/sim.out" && break; sleep 0.1; done
  sim="http://$(sed -n 's/^listening on //p' "$tmp/sim.out")"
}
trap '[ -n "$sim_pid" ] && kill $sim_pid 2>/dev/null; tests/pg/pgtest.sh stop "$dir" >/dev/null; rm -rf "$tmp"' EXIT
build-bench/tarnway-db migrate --conn "$conn" >/dev/null
psql_bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)/psql
# No autovacuum: a timing would catch a random part of it. What a load leaves
# for it (the dead staged rows) is vacuumed and timed after each load instead.
"$psql_bin" -qX -d "$conn" -c "ALTER SYSTEM SET autovacuum = off" -c "SELECT pg_reload_conf()" >/dev/null

start_sim "$rows"
echo "rows per table: $rows, page size asked: $fetch, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
analyze=1  # the lake's first ANALYZE, timed once
for c in ${BENCH_CONCURRENCY:-1 2 4 8}; do
  build-bench/bench/engine/bench_engine --pg "$conn" --sim "$sim" --sim-pid "$sim_pid" --conc "$c" --fetch-size "$fetch" \
    --analyze "$analyze" | tee -a "$tmp/engine.out"
  analyze=0
done
# Three rounds: the machine is shared, and the fastest of psql's runs makes
# the most demanding comparison.
build-bench/bench/engine/bench_engine --pg "$conn" --psql "$psql_bin" --dir "$tmp" --rounds 3 | tee "$tmp/psql.out"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
# The engine against the same rows by hand, fastest of each.
awk '
  FNR == NR { split($1, c, "="); for (i = 1; i <= NF; i++) if ($i ~ /^rows_per_s=/) { split($i, r, "="); eng[c[2]] = r[2] }; next }
  { for (i = 1; i <= NF; i++) if ($i ~ /^sessions=/) { split($i, s, "=") } else if ($i ~ /^rows_per_s=/) { split($i, r, "=") }
    k = $2 " " s[2]; if (r[2] > best[k]) best[k] = r[2] }
  END {
    for (w in eng) {
      n = (w == 1) ? 1 : 2
      printf "engine %s worker(s): %d rows/s = %.2f of psql copy+lake in %d session(s) (%d), %.2f of psql copy alone (%d)\n",
        w, eng[w], eng[w] / best["copy+lake " n], n, best["copy+lake " n], eng[w] / best["copy " n], best["copy " n]
    }
  }' "$tmp/engine.out" "$tmp/psql.out" | sort
[ "${BENCH_MEMORY:-1}" = 0 ] && exit 0
echo "memory: pages of 100 rows"
build-bench/bench/engine/bench_engine --pg "$conn" --sim "$sim" --sim-pid "$sim_pid" --conc 4 --fetch-size 100 --sweeps 1
start_sim $((rows * 4))
echo "rows per table: $((rows * 4)), pages of 100 rows"
build-bench/bench/engine/bench_engine --pg "$conn" --sim "$sim" --sim-pid "$sim_pid" --conc 4 --fetch-size 100 --sweeps 1
