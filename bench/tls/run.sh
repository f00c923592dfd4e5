#!/usr/bin/env bash
# TLS benchmark (not a test): the fake service (tests/serving/fake_server.cpp)
# in a Release build, one instance over TLS (the throwaway CA's ECDSA P-256
# server certificate from scripts/lib/tls_certs.sh) and one in cleartext.
# - Full TLS handshakes per second: `openssl s_time -new` for TLS 1.3 and 1.2
#   (one client process), with the server's CPU time per handshake, next to
#   openssl s_server with the same certificate (OpenSSL's own cost).
# - Unary Connect EtlRunOption (application/proto) requests per second with
#   p50/p99 from h2load, h2 over TLS against h2c and HTTP/1.1 over TLS against
#   cleartext HTTP/1.1, the same clients for both (one request in flight each,
#   one h2load thread), with the server's CPU time and its threads' context
#   switches per request.
# Server CPU is user plus system time of every server thread (/proc/PID/stat).
# Usage: bench/tls/run.sh [seconds per run, default 10]
set -euo pipefail
cd "$(dirname "$0")/../.."
secs="${1:-10}"
command -v h2load >/dev/null || { echo "h2load (Debian nghttp2-client) is required"; exit 1; }
command -v openssl >/dev/null || { echo "openssl is required"; exit 1; }
# A build of its own, every option given: nothing comes from another benchmark's cache.
cmake -S . -B build-bench-tls -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWAY_SANITIZE=OFF -DTARNWAY_TESTS=ON \
  -DTARNWAY_BENCH=OFF -DTARNWAY_FUZZ=OFF >/dev/null
ninja -C build-bench-tls -j2 fake_server >/dev/null
server_bin=build-bench-tls/tests/fake_server

work="$(mktemp -d /tmp/tarnway-tls-bench.XXXXXX)"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; rm -rf "$work"' EXIT
scripts/lib/tls_certs.sh "$work/certs"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
start() {  # start NAME [ENV=VALUE ...]: sets port_NAME and pid_NAME
  local name="$1" port
  shift
  port="$(free_port)"
  env "$@" LISTEN_ADDR="127.0.0.1:$port" "$server_bin" >"$work/$name.log" 2>&1 &
  pids+=($!)
  printf -v "pid_$name" %s $!
  printf -v "port_$name" %s "$port"
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return; sleep 0.05; done
  echo "the $name server did not start"; cat "$work/$name.log"; exit 1
}
start tls TLS_CERT_FILE="$work/certs/server.pem" TLS_KEY_FILE="$work/certs/server.key"
start plain

ticks="$(getconf CLK_TCK)"
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^(non)?voluntary_ctxt_switches/ {n += $2} END {print n}'; }
per() {  # per TICKS COUNT -> µs per item
  python3 -c "print(f'{$1 / $ticks * 1e6 / max($2, 1):.0f}')"
}

# openssl's own s_server with the same certificate: what OpenSSL alone costs
# per handshake on this machine, the floor for the service's figure.
ossl_port="$(free_port)"
openssl s_server -quiet -cert "$work/certs/server.pem" -key "$work/certs/server.key" -accept "127.0.0.1:$ossl_port" \
  </dev/null >"$work/s_server.log" 2>&1 &
pids+=($!)
pid_ossl=$!
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$ossl_port") 2>/dev/null && break; sleep 0.05; done

handshakes() {  # handshakes PID PORT VERSION -> "per_second server_cpu_us"
  local c0 c1 n real
  c0="$(cpu_ticks "$1")"
  openssl s_time -connect "127.0.0.1:$2" -new -"$3" -time "$secs" >"$work/s_time" 2>&1 || true
  c1="$(cpu_ticks "$1")"
  read -r n real <<<"$(sed -n 's/^\([0-9]*\) connections in \([0-9.]*\) real seconds.*/\1 \2/p' "$work/s_time" | head -1)"
  [ -n "${n:-}" ] && [ "$n" -gt 0 ] || { echo "s_time failed:" >&2; cat "$work/s_time" >&2; exit 1; }
  echo "$(python3 -c "print(f'{$n / $real:.0f}')") $(per $((c1 - c0)) "$n")"
}
echo "| handshake | handshakes/s | server CPU µs per handshake | openssl s_server handshakes/s | its CPU µs per handshake |"
echo "|---|---|---|---|---|"
for v in tls1_3 tls1_2; do
  read -r rate cpu <<<"$(handshakes "$pid_tls" "$port_tls" "$v")"
  read -r orate ocpu <<<"$(handshakes "$pid_ossl" "$ossl_port" "$v")"
  [ -n "$rate" ] && [ -n "$orate" ] || exit 1
  echo "| ${v/tls1_/TLS 1.} | $rate | $cpu | $orate | $ocpu |"
done
echo

# EtlRunOptionRequest{created_by_user: "bench"} as binary protobuf.
printf '\x0a\x05bench' >"$work/req.bin"
path=/etl_load.v1.EtlLoadService/EtlRunOption
run() {  # run NAME URL_SCHEME CLIENTS [h2load flags] -> "rps p50_ms p99_ms µs_per_request switches_per_request statuses"
  local name="$1" scheme="$2" conc="$3" pid port
  shift 3
  pid="pid_$name" port="port_$name"
  local url="$scheme://127.0.0.1:${!port}$path"
  # A short warm-up: connections made, threads started, caches filled.
  h2load "$@" -c "$conc" -m 1 -t 1 -n 5000 -d "$work/req.bin" -H 'Content-Type: application/proto' "$url" >/dev/null 2>&1
  rm -f "$work/log"
  local c0 c1 s0 s1
  c0="$(cpu_ticks "${!pid}")" s0="$(switches "${!pid}")"
  h2load "$@" -c "$conc" -m 1 -t 1 -D "$secs" -d "$work/req.bin" -H 'Content-Type: application/proto' \
    --log-file="$work/log" "$url" >"$work/out" 2>&1
  c1="$(cpu_ticks "${!pid}")" s1="$(switches "${!pid}")"
  python3 bench/lib/h2load_summary.py "$work/log" "$work/out" $((c1 - c0)) "$ticks" $((s1 - s0))
}

echo "| protocol | clients | req/s TLS | req/s cleartext | TLS/cleartext | p50 ms TLS / clear | p99 ms TLS / clear | server CPU µs per request TLS / clear | server context switches per request TLS / clear |"
echo "|---|---|---|---|---|---|---|---|---|"
for proto in h2 h1; do
  flags=()
  [ "$proto" = h1 ] && flags=(--h1)
  for conc in 1 16; do
    read -r trps tp50 tp99 tcpu tsw tst <<<"$(run tls https "$conc" "${flags[@]}")"
    read -r prps pp50 pp99 pcpu psw pst <<<"$(run plain http "$conc" "${flags[@]}")"
    [ "$tst" = 200 ] && [ "$pst" = 200 ] || { echo "unexpected statuses: $tst / $pst"; cat "$work/out"; exit 1; }
    label="$proto over TLS / $([ "$proto" = h2 ] && echo h2c || echo HTTP/1.1)"
    echo "| $label | $conc | $trps | $prps | $(python3 -c "print(f'{$trps / $prps:.2f}')") | $tp50 / $pp50 | $tp99 / $pp99 | $tcpu / $pcpu | $tsw / $psw |"
  done
done
