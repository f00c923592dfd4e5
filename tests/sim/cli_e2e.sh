#!/usr/bin/env bash
# tarnway-sim as a process: the "listening on" line, a token, a page, a
# fault from the command line, and a clean stop on SIGTERM.
set -euo pipefail
SIM=$1
out=$(mktemp)
trap 'kill "$pid" 2>/dev/null || true; rm -f "$out"' EXIT

"$SIM" --listen 127.0.0.1:0 --rows 30 --fault status:status=503,retry_after=1,target=vendor,count=1 >"$out" &
pid=$!
for _ in $(seq 600); do
  grep -q '^listening on ' "$out" && break
  sleep 0.05
done
line=$(head -n1 "$out")
[[ $line =~ ^listening\ on\ 127\.0\.0\.1:([0-9]+)$ ]] || { echo "bad first line: $line"; exit 1; }
base="http://127.0.0.1:${BASH_REMATCH[1]}"

tok=$(curl -sf --noproxy '*' "$base/t1/oauth2/v2.0/token" \
  -d grant_type=client_credentials -d client_id=c -d client_secret=sim-secret \
  --data-urlencode scope=https://api.businesscentral.dynamics.com/.default |
  sed -n 's/.*"access_token":"\([^"]*\)".*/\1/p')
[[ -n $tok ]] || { echo "no token"; exit 1; }

company="$base/v2.0/t1/production/api/zanthic/custom/v1.0/companies(00000000-0000-0000-0000-000000000001)"
body=$(curl -sf --noproxy '*' -H "Authorization: Bearer $tok" -H 'Prefer: odata.maxpagesize=5' "$company/gl_entry")
grep -q '"@odata.nextLink":"http://127.0.0.1:' <<<"$body" || { echo "no next link: ${body:0:200}"; exit 1; }

code=$(curl -s -o /dev/null -w '%{http_code}' --noproxy '*' -H "Authorization: Bearer $tok" "$company/vendor")
[[ $code == 503 ]] || { echo "fault not applied: $code"; exit 1; }
code=$(curl -s -o /dev/null -w '%{http_code}' --noproxy '*' -H "Authorization: Bearer $tok" "$company/vendor")
[[ $code == 200 ]] || { echo "fault outlived its count: $code"; exit 1; }

curl -sf --noproxy '*' "$base/_sim/stats" | grep -q '"tokens_issued":1' || { echo "stats"; exit 1; }

kill -TERM "$pid"
wait "$pid"

# Bad shaping values are refused with the usage text.
for bad in "--rate-limit 10" "--rate-limit 0/60" "--bandwidth-mbit 0" "--latency-ms -1" "--max-in-flight 0" \
  "--rows-per-second x" "--fault gzip_cut:count=x"; do
  # shellcheck disable=SC2086
  if "$SIM" --listen 127.0.0.1:0 $bad >/dev/null 2>&1; then echo "accepted: $bad"; exit 1; fi
done

# Shaped: every option given; a gzip page when asked, the new counters in the stats.
: >"$out"
"$SIM" --listen 127.0.0.1:0 --rows 30 --gzip --latency-ms 5 --bandwidth-mbit 1000 --rows-per-second 1000000 \
  --max-in-flight 2 --retry-after 2 --rate-limit 600/60 >"$out" &
pid=$!
for _ in $(seq 600); do
  grep -q '^listening on ' "$out" && break
  sleep 0.05
done
[[ $(head -n1 "$out") =~ ^listening\ on\ 127\.0\.0\.1:([0-9]+)$ ]] || { echo "shaped: no listening line"; exit 1; }
base="http://127.0.0.1:${BASH_REMATCH[1]}"
company="$base/v2.0/t1/production/api/zanthic/custom/v1.0/companies(00000000-0000-0000-0000-000000000001)"
tok=$(curl -sf --noproxy '*' "$base/t1/oauth2/v2.0/token" \
  -d grant_type=client_credentials -d client_id=c -d client_secret=sim-secret \
  --data-urlencode scope=https://api.businesscentral.dynamics.com/.default |
  sed -n 's/.*"access_token":"\([^"]*\)".*/\1/p')
headers=$(curl -sf --noproxy '*' -o "$out.gz" -D - -H "Authorization: Bearer $tok" -H 'Accept-Encoding: gzip' "$company/gl_entry")
grep -qi '^content-encoding: gzip' <<<"$headers" || { echo "no gzip: $headers"; exit 1; }
gzip -dc "$out.gz" | grep -q '"@odata.context"' || { echo "gzip page does not decode"; exit 1; }
rm -f "$out.gz"
curl -sf --noproxy '*' "$base/_sim/stats" | grep -q '"bytes_on_wire":[1-9]' || { echo "stats: bytes_on_wire"; exit 1; }
curl -sf --noproxy '*' "$base/_sim/stats" | grep -q '"max_in_flight":1,"throttled":0' || { echo "stats: in flight"; exit 1; }
kill -TERM "$pid"
wait "$pid"
echo ok
