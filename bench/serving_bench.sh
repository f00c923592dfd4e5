#!/usr/bin/env bash
# Serving benchmark (not a test): the server's CPU time per unary request
# over HTTP/1.1 and h2c with 16 clients; unary Connect requests per second and
# p50/p99 latency over HTTP/1.1 and h2c at a few concurrencies, measured with
# h2load against the fake service in a Release build, next to the same
# server's bare 404 path (CORS + routing + 404, the floor of the stack); then
# the server's memory with 1,000 open server streams.
# Usage: bench/serving_bench.sh [seconds per run, default 5] [requests per CPU run, default 200000]
# SERVING_BENCH_ONLY=cpu runs the CPU part alone; SERVING_BENCH_SERVER=PATH measures
# that fake_server binary (another tree's Release build) instead of this tree's.
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-5}"
cpu_requests="${2:-200000}"
command -v h2load >/dev/null || { echo "h2load (Debian nghttp2-client) is required"; exit 1; }
# A build of its own, every option given: nothing comes from another benchmark's cache.
cmake -S . -B build-bench-serving -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWAY_SANITIZE=OFF -DTARNWAY_TESTS=ON \
  -DTARNWAY_BENCH=OFF -DTARNWAY_FUZZ=OFF >/dev/null
ninja -C build-bench-serving fake_server >/dev/null
server_bin="${SERVING_BENCH_SERVER:-build-bench-serving/tests/fake_server}"

work="$(mktemp -d)"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
# The fake's streams each hold a handler: room for the 1,000 below.
HTTP_MAX_HANDLERS=2000 LISTEN_ADDR="127.0.0.1:$port" "$server_bin" >"$work/server.log" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done

# EtlRun request as binary protobuf: action "serial", two table ids.
printf '\x0a\x06serial\x3a\x02\x01\x02' >"$work/run.bin"
base="http://127.0.0.1:$port"

run() {  # run PROTO CONC PATH -> "rps p50_ms p99_ms"
  local proto="$1" conc="$2" path="$3" flags=()
  [ "$proto" = h1 ] && flags+=(--h1)
  rm -f "$work/log"
  h2load "${flags[@]}" -c "$conc" -m 1 -t 1 -D "$secs" --warm-up-time=1 \
    -d "$work/run.bin" -H 'Content-Type: application/proto' --log-file="$work/log" "$base$path" >"$work/out" 2>&1
  python3 bench/lib/h2load_summary.py "$work/log" "$work/out"
}

# Server CPU (user + system, every thread) and context switches (every
# thread alive at the end) per request, over a fixed number of requests.
ticks="$(getconf CLK_TCK)"
cpu_ticks() { awk '{print $14, $15}' "/proc/$server/stat"; }
switches() { cat /proc/"$server"/task/*/status 2>/dev/null | awk '/^(non)?voluntary_ctxt_switches/ {n += $2} END {print n}'; }
cpu_run() {  # cpu_run PROTO PATH -> "requests us_per_request user_us system_us switches_per_request"
  local proto="$1" path="$2" flags=()
  [ "$proto" = h1 ] && flags+=(--h1)
  # A short warm-up: threads started, allocator caches filled.
  h2load "${flags[@]}" -c 16 -m 1 -t 1 -n 20000 -d "$work/run.bin" -H 'Content-Type: application/proto' \
    "$base$path" >/dev/null 2>&1
  local u0 k0 s0 u1 k1 s1 ok
  read -r u0 k0 <<<"$(cpu_ticks)"; s0="$(switches)"
  h2load "${flags[@]}" -c 16 -m 1 -t 1 -n "$cpu_requests" -d "$work/run.bin" -H 'Content-Type: application/proto' \
    "$base$path" >"$work/out" 2>&1
  read -r u1 k1 <<<"$(cpu_ticks)"; s1="$(switches)"
  # Every request answered, with 200 (EtlRun) or 404 (the bare path).
  local want=succeeded
  [ "$path" = /nothing-here ] && want=4xx
  ok="$(grep -oE "[0-9]+ $want" "$work/out" | head -1 | cut -d' ' -f1)"
  [ "$ok" = "$cpu_requests" ] || { echo "only ${ok:-0} of $cpu_requests requests answered as expected"; cat "$work/out"; exit 1; }
  python3 -c "us = lambda t: t / $ticks * 1e6 / $ok
print($ok, f'{us($u1 + $k1 - $u0 - $k0):.1f}', f'{us($u1 - $u0):.1f}', f'{us($k1 - $k0):.1f}', f'{($s1 - $s0) / $ok:.2f}')"
}
# The bare 404 path (routing, the 404 text, the same hand-over to a handler
# thread and back) is the floor of the stack's CPU per request.
echo "| protocol | path | clients | requests | server CPU µs per request | user | system | context switches per request |"
echo "|---|---|---|---|---|---|---|---|"
for proto in h1 h2c; do
  for path in /etl_load.v1.EtlLoadService/EtlRun /nothing-here; do
    read -r n us uu ks sw <<<"$(cpu_run "$proto" "$path")"
    echo "| $proto | ${path##*/} | 16 | $n | $us | $uu | $ks | $sw |"
  done
done
[ "${SERVING_BENCH_ONLY:-}" = cpu ] && exit 0
echo

echo "| protocol | clients | EtlRun req/s | p50 ms | p99 ms | 404 req/s | p50 ms | p99 ms | req/s ratio |"
echo "|---|---|---|---|---|---|---|---|---|"
for proto in h1 h2c; do
  for conc in 1 16 64; do
    read -r rps p50 p99 st <<<"$(run "$proto" "$conc" /etl_load.v1.EtlLoadService/EtlRun)"
    read -r frps fp50 fp99 fst <<<"$(run "$proto" "$conc" /nothing-here)"
    [ "$st" = 200 ] && [ "$fst" = 404 ] || { echo "unexpected statuses: $st / $fst"; exit 1; }
    ratio="$(python3 -c "print(f'{$rps / $frps:.2f}')")"
    echo "| $proto | $conc | $rps | $p50 | $p99 | $frps | $fp50 | $fp99 | $ratio |"
  done
done

rss() { awk '/VmRSS/ {print $2}' "/proc/$server/status"; }
threads() { awk '/Threads/ {print $2}' "/proc/$server/status"; }
before_kb=$(rss)
node bench/open_streams.mjs "$base" 1000 "$server" >"$work/streams"
read -r opened during_kb during_threads <"$work/streams"
echo
echo "open server streams: $opened; server RSS before ${before_kb} KiB, with the streams open ${during_kb} KiB" \
  "($(( (during_kb - before_kb) / opened )) KiB per stream); threads with the streams open: $during_threads"
