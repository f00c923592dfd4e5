#!/usr/bin/env bash
# Simulator benchmark (not a test): pages/s, rows/s and MB/s that tarnway-sim
# serves for a wide table (sales_header, 224 columns) over HTTP/1.1
# keep-alive, measured with h2load against a Release build of its own.
# Usage: bench/sim_bench.sh [seconds per run, default 5] [rows per page, default 1000]
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-5}"
per_page="${2:-1000}"
command -v h2load >/dev/null || { echo "h2load (Debian nghttp2-client) is required"; exit 1; }
cmake -S . -B build-bench-sim -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWAY_SANITIZE=OFF -DTARNWAY_TESTS=OFF >/dev/null
ninja -C build-bench-sim tarnway-sim >/dev/null

work="$(mktemp -d)"
build-bench-sim/tarnway-sim --listen 127.0.0.1:0 --rows 1000 --table-rows sales_header=200000 >"$work/out" 2>"$work/err" &
sim=$!
trap 'kill $sim 2>/dev/null; wait $sim 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 200); do grep -q '^listening on ' "$work/out" && break; sleep 0.05; done
base="http://$(sed -n 's/^listening on //p' "$work/out")"

token=$(curl -sf --noproxy '*' "$base/t/oauth2/v2.0/token" -d grant_type=client_credentials -d client_id=bench \
  -d client_secret=sim-secret --data-urlencode scope=https://api.businesscentral.dynamics.com/.default |
  sed -n 's/.*"access_token":"\([^"]*\)".*/\1/p')
company="$base/v2.0/t/production/api/zanthic/custom/v1.0/companies(00000000-0000-0000-0000-000000000001)"
auth="Authorization: Bearer $token"
# Build the table once so the first timed request does not pay for it.
curl -sf --noproxy '*' -o /dev/null -H "$auth" -H "Prefer: odata.maxpagesize=1" "$company/sales_header"
page_bytes=$(curl -sf --noproxy '*' -H "$auth" -H "Prefer: odata.maxpagesize=$per_page" \
  "$company/sales_header?\$skiptoken=100000" | wc -c)

run() {  # run CLIENTS -> "pages/s MB/s"
  h2load --h1 -c "$1" -m 1 -t 1 -D "$secs" --warm-up-time=1 -H "$auth" -H "Prefer: odata.maxpagesize=$per_page" \
    "$company/sales_header?\$skiptoken=100000" >"$work/h2load" 2>&1
  grep -q " 0 failed, 0 errored" "$work/h2load" || { cat "$work/h2load"; exit 1; }
  python3 - "$work/h2load" <<'PY'
import re, sys
t = open(sys.argv[1]).read()
rps = float(re.search(r"finished in [\d.]+s, ([\d.]+) req/s, ([\d.]+)([KMG]?)B/s", t).group(1))
m = re.search(r"finished in [\d.]+s, [\d.]+ req/s, ([\d.]+)([KMG]?)B/s", t)
mb = float(m.group(1)) * {"": 1e-6, "K": 1e-3, "M": 1, "G": 1e3}[m.group(2)] * 1.048576 if m.group(2) else float(m.group(1)) / 1e6
print(f"{rps:.1f} {mb:.1f}")
PY
}

echo "sales_header page: $per_page rows, $page_bytes bytes ($((page_bytes / per_page)) bytes a row)"
echo "| clients | pages/s | rows/s | MB/s |"
echo "|---|---|---|---|"
for c in 1 2 4; do
  read -r pps mbs <<<"$(run "$c")"
  rows=$(python3 -c "print(f'{$pps * $per_page:,.0f}')")
  echo "| $c | $pps | $rows | $mbs |"
done
