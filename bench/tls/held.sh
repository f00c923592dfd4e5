#!/usr/bin/env bash
# Memory of TLS connections that never finish their handshake: N silent ones
# (no byte sent) and N that send a ClientHello and stall, against the fake
# service over TLS. One JSON line each (resident MB before, held, 6 s after).
# Usage: bench/tls/held.sh [connections, default 5000]
set -euo pipefail
cd "$(dirname "$0")/../.."
n="${1:-5000}"
# A build of its own, every option given.
cmake -S . -B build-bench-tls-held -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWAY_SANITIZE=OFF -DTARNWAY_TESTS=ON \
  -DTARNWAY_BENCH=OFF -DTARNWAY_FUZZ=OFF >/dev/null
ninja -C build-bench-tls-held fake_server >/dev/null
work="$(mktemp -d /tmp/tarnway-tls-held.XXXXXX)"
scripts/lib/tls_certs.sh "$work/certs" >/dev/null
ulimit -n $((n + 2000))
for mode in silent hello; do
  port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  LISTEN_ADDR="127.0.0.1:$port" TLS_CERT_FILE="$work/certs/server.pem" TLS_KEY_FILE="$work/certs/server.key" \
    build-bench-tls-held/tests/fake_server >"$work/server.log" 2>&1 &
  pid=$!
  for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done
  python3 bench/tls/held.py "$mode" "$port" "$n" "$pid"
  kill "$pid"; wait "$pid" 2>/dev/null || true
done
rm -rf "$work"
