#!/usr/bin/env bash
# curl against the fake service (run through with_server.sh): CORS, 404s,
# static files and path safety, h2c both ways, and bad RPC input.
set -uo pipefail
svc="$BASE_URL/etl_load.v1.EtlLoadService"
fails=0
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# check NAME EXPECTED_STATUS BODY_PATTERN [curl args...]: status must match,
# the body must contain the pattern (a grep -E regex; "" for any), and every
# response must carry both CORS headers unless the name starts with "raw:".
check() {
  local name="$1" want="$2" pattern="$3"
  shift 3
  local status
  status="$(curl -s -o "$tmp/body" -D "$tmp/head" -w '%{http_code}' "$@")"
  local ok=1
  [ "$status" = "$want" ] || ok=0
  if [ -n "$pattern" ] && ! grep -aqE -- "$pattern" "$tmp/body" "$tmp/head"; then ok=0; fi
  if [[ "$name" != raw:* ]]; then
    grep -qi '^access-control-allow-origin: \*' "$tmp/head" || ok=0
    grep -qi '^access-control-allow-headers: Content-Type, Connect-Protocol-Version' "$tmp/head" || ok=0
  fi
  if [ "$ok" = 1 ]; then
    echo "ok   $name"
  else
    echo "FAIL $name: status $status (want $want), pattern '$pattern'"
    sed 's/^/     | /' "$tmp/head"; head -c 400 "$tmp/body" | sed 's/^/     | /'; echo
    fails=$((fails + 1))
  fi
}

json=(-H 'Content-Type: application/json')

# CORS and routing
check "options any path" 204 "" -X OPTIONS "$BASE_URL/anything/at/all"
check "options service path" 204 "" -X OPTIONS "$svc/EtlRun"
[ ! -s "$tmp/body" ] && echo "ok   options has no body" || { echo "FAIL options has a body"; fails=$((fails + 1)); }
grep -qi '^access-control-allow-methods' "$tmp/head" && { echo "FAIL extra CORS header"; fails=$((fails + 1)); }
check "unknown procedure" 404 "^404 page not found$" "${json[@]}" -d '{}' "$svc/EtlRunX"
check "service prefix alone" 404 "404 page not found" "$svc/"

# static files
check "static file" 200 "^hello$" "$BASE_URL/a.txt"
check "index" 200 "<h1>index</h1>" "$BASE_URL/"
check "nested" 200 "nested" "$BASE_URL/sub/b.txt"
check "head" 200 "" -I "$BASE_URL/a.txt"
check "missing" 404 "404 page not found" "$BASE_URL/nope.txt"
for p in "/../secret.txt" "/%2e%2e/secret.txt" "/%2E%2E/%2e%2e/etc/passwd" "/sub/../../secret.txt" \
  "/sub/%2e%2e/a.txt" "/leak.txt" "/up/secret.txt" "/a.txt%00.png" "/..%2fsecret.txt" "/%zz"; do
  check "unsafe path $p" 404 "" --path-as-is "$BASE_URL$p"
done
check "static post" 405 "" -d x "$BASE_URL/a.txt"

# HTTP/2 without TLS
check "h2 prior knowledge" 200 "^HTTP/2 200" --http2-prior-knowledge "$BASE_URL/a.txt"
check "h2c upgrade" 200 "^HTTP/2 200" --http2 "$BASE_URL/a.txt"
check "h2c upgrade with body" 200 '"optionName":"up"' --http2 "${json[@]}" -d '{"created_by_user":"up"}' "$svc/EtlRunOption"
check "h2 404" 404 "404 page not found" --http2-prior-knowledge "$BASE_URL/nope"
check "h2 options" 204 "" --http2-prior-knowledge -X OPTIONS "$svc/EtlRun"

# Connect unary
check "json field names" 200 '"batchLoadId":"3".*"error":"a/b/c"' "${json[@]}" \
  -d '{"action":"a","load_scope":"b","createdByUser":"c","include_table_ids":[1,2],"shouldRefreshModel":true}' "$svc/EtlRun"
check "json charset" 200 '"optionName":"z"' -H 'Content-Type: application/json; charset=utf-8' -d '{"createdByUser":"z"}' "$svc/EtlRunOption"
check "unknown json fields ignored" 200 '"optionName":"q"' "${json[@]}" -d '{"createdByUser":"q","nope":1}' "$svc/EtlRunOption"
check "connect error" 500 '^\{"code":"unknown","message":"boom"\}$' "${json[@]}" -d '{"createdByUser":"fail"}' "$svc/EtlRunOption"
check "handler exception" 500 '"code":"internal"' "${json[@]}" -d '{"createdByUser":"throw"}' "$svc/EtlRunOption"
check "server alive after exception" 200 '"optionName":"ok"' "${json[@]}" -d '{"createdByUser":"ok"}' "$svc/EtlRunOption"
check "timeout" 504 '"code":"deadline_exceeded"' "${json[@]}" -H 'Connect-Timeout-Ms: 200' -d '{"createdByUser":"slow"}' "$svc/EtlRunOption"
check "bad timeout" 400 '"code":"invalid_argument"' "${json[@]}" -H 'Connect-Timeout-Ms: soon' -d '{}' "$svc/EtlRunOption"
check "bad protocol version" 400 '"code":"invalid_argument"' "${json[@]}" -H 'Connect-Protocol-Version: 2' -d '{}' "$svc/EtlRunOption"
check "invalid json" 400 '"code":"invalid_argument"' "${json[@]}" -d '{"createdByUser":' "$svc/EtlRunOption"
check "empty json" 400 '"code":"invalid_argument"' "${json[@]}" --data-binary '' "$svc/EtlRunOption"
check "invalid proto" 400 '"code":"invalid_argument"' -H 'Content-Type: application/proto' --data-binary $'\x0a\xff\xff' "$svc/EtlRunOption"
check "wrong type of field" 400 '"code":"invalid_argument"' "${json[@]}" -d '{"batchLoadId":"x"}' "$svc/EtlCancel"
check "unknown content type" 415 "" -H 'Content-Type: text/plain' -d '{}' "$svc/EtlRunOption"
check "stream content type on unary" 415 "" -H 'Content-Type: application/connect+json' -d '{}' "$svc/EtlRunOption"
check "get" 405 "" "$svc/EtlRunOption"
check "put" 405 "" -X PUT "${json[@]}" -d '{}' "$svc/EtlRunOption"
check "unknown compression" 501 '"code":"unimplemented"' "${json[@]}" -H 'Content-Encoding: br' -d '{}' "$svc/EtlRunOption"
printf 'not gzip at all' >"$tmp/bad.gz"
check "corrupt gzip" 400 '"code":"invalid_argument"' "${json[@]}" -H 'Content-Encoding: gzip' --data-binary @"$tmp/bad.gz" "$svc/EtlRunOption"
printf '{"createdByUser":"gz"}' | gzip -c >"$tmp/ok.gz"
check "gzip request" 200 '"optionName":"gz"' "${json[@]}" -H 'Content-Encoding: gzip' --data-binary @"$tmp/ok.gz" "$svc/EtlRunOption"
check "gzip response" 200 'Content-Encoding: gzip' "${json[@]}" -H 'Accept-Encoding: gzip' -d '{"createdByUser":"big"}' "$svc/EtlRunOption"
python3 -c 'import sys; sys.stdout.write("{\"createdByUser\":\"" + "x"*(5*1024*1024) + "\"}")' >"$tmp/big.json"
check "over size limit" 429 '"code":"resource_exhausted"' "${json[@]}" --data-binary @"$tmp/big.json" "$svc/EtlRunOption"
python3 -c 'import sys; sys.stdout.write("{\"createdByUser\":\"" + "x"*(12*1024*1024) + "\"}")' >"$tmp/huge.json"
check "over body limit" 429 '"code":"resource_exhausted"' "${json[@]}" --data-binary @"$tmp/huge.json" "$svc/EtlRunOption"
head -c $((64 * 1024 * 1024)) /dev/zero | gzip -c >"$tmp/bomb.gz"
check "gzip bomb" 429 '"code":"resource_exhausted"' -H 'Content-Type: application/proto' -H 'Content-Encoding: gzip' --data-binary @"$tmp/bomb.gz" "$svc/EtlRunOption"

# Enveloped protocols with broken envelopes
printf '\x00\x00\x00\x00\x10{}' >"$tmp/short.env"
check "connect stream truncated envelope" 200 '"code":"invalid_argument"' -H 'Content-Type: application/connect+json' --data-binary @"$tmp/short.env" "$svc/EtlLoad"
printf '\x00\x00\x00' >"$tmp/prefix.env"
check "grpc-web truncated prefix" 200 'grpc-status: 3' -H 'Content-Type: application/grpc-web+proto' --data-binary @"$tmp/prefix.env" "$svc/EtlRun"
check "grpc truncated envelope (trailers-only)" 200 'grpc-status: 3' --http2-prior-knowledge -H 'Content-Type: application/grpc' -H 'TE: trailers' --data-binary @"$tmp/short.env" "$svc/EtlRun"
printf '\x00\x00\x00\x00\x00' >"$tmp/empty.env"
check "grpc unknown encoding" 200 'grpc-status: 12' --http2-prior-knowledge -H 'Content-Type: application/grpc' -H 'grpc-encoding: snappy' --data-binary @"$tmp/empty.env" "$svc/EtlRun"
printf '\x01\x00\x00\x00\x03abc' >"$tmp/badgz.env"
check "grpc-web corrupt gzip message" 200 'grpc-status: 3' -H 'Content-Type: application/grpc-web' -H 'grpc-encoding: gzip' --data-binary @"$tmp/badgz.env" "$svc/EtlRun"
check "grpc over HTTP/1.1" 505 "" -H 'Content-Type: application/grpc' --data-binary @"$tmp/empty.env" "$svc/EtlRun"
# Unknown procedures: gRPC and gRPC-Web get the status unimplemented in a
# trailers-only answer (HTTP 200, no body), Connect keeps its 404.
for p in "$svc/EtlRunX" "$BASE_URL/no.such.Service/Call" "$BASE_URL/a.txt"; do
  check "grpc unknown procedure $p" 200 'grpc-status: 12' --http2-prior-knowledge -H 'Content-Type: application/grpc' \
    -H 'TE: trailers' --data-binary @"$tmp/empty.env" "$p"
  grep -q 'grpc-message: unknown procedure /' "$tmp/head" && [ ! -s "$tmp/body" ] \
    || { echo "FAIL grpc unknown procedure $p: message or body"; fails=$((fails + 1)); }
  check "grpc-web unknown procedure $p" 200 'grpc-status: 12' -H 'Content-Type: application/grpc-web+proto' \
    --data-binary @"$tmp/empty.env" "$p"
done
check "connect stream unknown procedure" 404 "404 page not found" -H 'Content-Type: application/connect+proto' \
  --data-binary @"$tmp/empty.env" "$svc/EtlRunX"
check "grpc unknown procedure over HTTP/1.1" 505 "" -H 'Content-Type: application/grpc' --data-binary @"$tmp/empty.env" "$svc/EtlRunX"
check "grpc stream error in trailers" 200 'grpc-message: stream failed' --http2-prior-knowledge -H 'Content-Type: application/grpc' \
  --data-binary @<(printf '\x00\x00\x00\x00\x06\x0a\x04\x08\x01\x10\x01') "$svc/EtlBatchLoad"

# Malformed HTTP never reaches the handlers.
check "raw:garbage request line" 400 "" --request-target 'no spaces allowed here' "$BASE_URL/"
check "raw:huge header" 431 "" -H "X-Big: $(head -c 70000 /dev/zero | tr '\0' a)" "$BASE_URL/a.txt"
check "server still serves" 200 "^hello$" "$BASE_URL/a.txt"

echo "$fails failure(s)"
[ "$fails" = 0 ]
