#!/usr/bin/env bash
# Command-line clients over TLS against the fake service (under
# with_tls_server.sh): curl (Connect JSON over HTTP/1.1 and HTTP/2 by ALPN),
# buf curl (Connect, gRPC, gRPC-Web), grpcurl and openssl s_client reach it
# when they trust the throwaway CA and fail when they do not; ALPN offers h2
# and http/1.1 (an h2c upgrade inside TLS is ignored); TLS below 1.2 is
# refused; cleartext on the port gets nothing;
# a handshake that stalls is dropped after TLS_HANDSHAKE_TIMEOUT_MS.
set -uo pipefail
source "$(dirname "$0")/lib.sh"
ca="$CERTS/ca.pem"
json=(-H 'Content-Type: application/json' -d '{"created_by_user":"tls"}')
# curl prints the body, then the status and the HTTP version on a line of their own.
w=(-sS -w '\n%{http_code} %{http_version}\n')

# Trusting the CA: every client reaches a procedure.
check "curl connect json http/1.1" 0 '"optionName":"tls".*200 1.1' -- \
  curl "${w[@]}" --cacert "$ca" --http1.1 "${json[@]}" "$svc/EtlRunOption"
check "curl connect json h2 by ALPN" 0 '"optionName":"tls".*200 2' -- \
  curl "${w[@]}" --cacert "$ca" --http2 "${json[@]}" "$svc/EtlRunOption"
check "curl without ALPN: HTTP/1.1" 0 '"optionName":"tls".*200 1.1' -- \
  curl "${w[@]}" --cacert "$ca" --no-alpn "${json[@]}" "$svc/EtlRunOption"
# HTTP/2 over TLS only by ALPN: an h2c upgrade asked on an HTTP/1.1 connection is ignored.
check "h2c upgrade inside TLS ignored" 0 '^HTTP/1.1 200.*hello.*200 1.1' -- \
  curl "${w[@]}" -D - --cacert "$ca" --http1.1 -H 'Connection: Upgrade, HTTP2-Settings' -H 'Upgrade: h2c' \
  -H 'HTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA' "$BASE_URL/a.txt"
check "curl h2 by name localhost" 0 '"optionName":"tls".*200 2' -- \
  curl "${w[@]}" --cacert "$ca" --http2 "${json[@]}" "https://localhost:$PORT/etl_load.v1.EtlLoadService/EtlRunOption"
for proto in connect grpc grpcweb; do
  check "buf curl $proto unary" 0 '"option_?[Nn]ame": "tls"' -- \
    bufcurl --protocol "$proto" --cacert "$ca" --data '{"createdByUser":"tls"}' "$svc/EtlRunOption"
  check "buf curl $proto stream" 0 '"batch_?[Ll]oad_?[Ii]d": "1".*"batch_?[Ll]oad_?[Ii]d": "2".*"batchLoadId": "3"' -- \
    bufcurl --protocol "$proto" --cacert "$ca" --data '{"since_time":"1970-01-01T00:00:03Z"}' "$svc/EtlBatchLoad"
done
check "grpcurl unary by reflection" 0 '"option_?[Nn]ame": "tls"' -- \
  "$grpcurl" -cacert "$ca" -d '{"created_by_user":"tls"}' "$ADDR" etl_load.v1.EtlLoadService/EtlRunOption
check "grpcurl stream" 0 '"batch_?[Ll]oad_?[Ii]d": "1".*"batch_?[Ll]oad_?[Ii]d": "2"' -- \
  "$grpcurl" -cacert "$ca" -d '{"since_time":"1970-01-01T00:00:02Z"}' "$ADDR" etl_load.v1.EtlLoadService/EtlLoad

# Large answers and long streams through TLS, also to a reader slower than the
# service writes (5000 messages, some 650 kB).
m='{"since_time":"1970-01-01T01:23:20Z"}'
printf "\\x00\\x00\\x00\\x00\\x$(printf %02x ${#m})%s" "$m" >"$WORK/long.body"
long() {
  timeout 60 curl -sS --cacert "$ca" -H 'Content-Type: application/connect+json' --data-binary @"$WORK/long.body" \
    "$@" "$svc/EtlLoad" | LC_ALL=C grep -ao '"batchLoadId":"[0-9]*"' | wc -l
}
for http in --http1.1 --http2; do
  check "curl ${http#--} large answer" 0 '"tableId":-1999,"sourceTableName":"table number 1999"' -- \
    curl -sS --cacert "$ca" "$http" -H 'Content-Type: application/json' -d '{"created_by_user":"big"}' \
    "$svc/EtlRunOption"
  check "curl ${http#--} long stream" 0 '^5000$' -- long "$http"
  check "curl ${http#--} long stream, slow reader" 0 '^5000$' -- long "$http" --limit-rate 200k
done

# Not trusting it (the system's roots, or an unrelated CA): the handshake fails.
stranger="$CERTS/stranger-ca.pem"
check "curl, system roots" 60 'certificate' -- curl "${w[@]}" "${json[@]}" "$svc/EtlRunOption"
check "curl, unrelated CA" 60 'certificate' -- curl "${w[@]}" --cacert "$stranger" "${json[@]}" "$svc/EtlRunOption"
check "buf curl, system roots" '[1-9][0-9]*' 'certificate' -- \
  bufcurl --protocol grpc --data '{}' "$svc/EtlRunOption"
check "buf curl, unrelated CA" '[1-9][0-9]*' 'certificate' -- \
  bufcurl --protocol connect --cacert "$stranger" --data '{}' "$svc/EtlRunOption"
check "grpcurl, system roots" '[1-9][0-9]*' 'certificate' -- \
  "$grpcurl" -d '{}' "$ADDR" etl_load.v1.EtlLoadService/EtlRunOption
check "grpcurl, unrelated CA" '[1-9][0-9]*' 'certificate' -- \
  "$grpcurl" -cacert "$stranger" -d '{}' "$ADDR" etl_load.v1.EtlLoadService/EtlRunOption

# The handshake itself: ALPN, versions, the name checked.
s_client() { timeout 20 openssl s_client -connect "$ADDR" -CAfile "$ca" -verify_return_error "$@" </dev/null; }
check "ALPN h2" 0 'ALPN protocol: h2' -- s_client -alpn h2
check "ALPN http/1.1" 0 'ALPN protocol: http/1.1' -- s_client -alpn http/1.1
check "TLS 1.3" 0 'New, TLSv1.3' -- s_client -tls1_3
check "TLS 1.2" 0 'New, TLSv1.2' -- s_client -tls1_2
check "server name verified" 0 'Verify return code: 0 \(ok\)' -- s_client -verify_hostname localhost
check "wrong server name refused" '[1-9][0-9]*' 'hostname mismatch' -- s_client -verify_hostname elsewhere.example
# The client's own floor is lowered so that only the server can refuse.
check "TLS 1.1 refused" '[1-9][0-9]*' '' -- s_client -tls1_1 -cipher 'DEFAULT:@SECLEVEL=0'
check "TLS 1.0 refused" '[1-9][0-9]*' '' -- s_client -tls1 -cipher 'DEFAULT:@SECLEVEL=0'

# The port speaks HTTPS only: cleartext HTTP/1.1 and h2c get no answer (or,
# for HTTP/1.1, a 400 saying so), never the procedure's or the file's.
check "cleartext http/1.1" '[0-9]+' '(000 0|400 1\.1)' -- \
  curl "${w[@]}" "${json[@]}" "http://$ADDR/etl_load.v1.EtlLoadService/EtlRunOption"
check "cleartext h2c" '[1-9][0-9]*' '000 0' -- curl "${w[@]}" --http2-prior-knowledge "http://$ADDR/a.txt"

# A connection that never completes its handshake is dropped after
# TLS_HANDSHAKE_TIMEOUT_MS (1500 here; the default is 10 s), whether it sends
# nothing or stops inside its ClientHello, and others are served meanwhile.
silent() { timeout 6 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1"; printf "$2" >&3; cat <&3 >/dev/null' _ "$PORT" "$1"; }
check "silent connection dropped" 0 '' -- silent ''
silent '\x16\x03\x01\x02\x00\x01' &
stalled=$!
check "served beside a stalled handshake" 0 '^hello' -- curl -sS --cacert "$ca" "$BASE_URL/a.txt"
wait "$stalled" && echo "ok   stalled ClientHello dropped" || fail "a stalled ClientHello was kept past 6 s"

# Refused handshakes are logged, but not each one: a scanner cannot fill the log.
n="$(grep -c 'handshake failed' "$SERVER_LOG")"
[ "$n" -ge 1 ] && [ "$n" -le 3 ] && echo "ok   $n log lines for the refused handshakes" ||
  fail "$n log lines for the refused handshakes (want 1 to 3)"

# The server lives on after all the refused handshakes.
check "still serving" 0 '^hello.*200 2' -- curl "${w[@]}" --cacert "$ca" "$BASE_URL/a.txt"
finish
