#!/usr/bin/env bash
# Mutual TLS (the service run with --mtls, TLS_CLIENT_CA_FILE = the throwaway
# CA): curl over HTTP/1.1 and HTTP/2 with TLS 1.2 and 1.3, buf curl, grpcurl and
# openssl s_client are served with client.pem and refused without a client
# certificate or with one from an unrelated CA.
set -uo pipefail
source "$(dirname "$0")/lib.sh"
ca="$CERTS/ca.pem"
mine=(--cert "$CERTS/client.pem" --key "$CERTS/client.key")
strange=(--cert "$CERTS/stranger-client.pem" --key "$CERTS/stranger-client.key")
json=(-H 'Content-Type: application/json' -d '{"created_by_user":"mtls"}')
w=(-sS -w '\n%{http_code} %{http_version}\n')

# A refused certificate ends the handshake (TLS 1.2) or, with TLS 1.3, the
# connection right after it: curl fails in one of several ways, with no answer.
refused='[1-9][0-9]*'
for tls in 1.2 1.3; do
  for http in --http1.1 --http2; do
    tag="TLS $tls ${http#--}"
    v=(--tlsv"$tls" --tls-max "$tls" "$http")
    check "$tag client.pem" 0 '"optionName":"mtls".*200' -- \
      curl "${w[@]}" "${v[@]}" --cacert "$ca" "${mine[@]}" "${json[@]}" "$svc/EtlRunOption"
    check "$tag no certificate" "$refused" '000 0' -- \
      curl "${w[@]}" "${v[@]}" --cacert "$ca" "${json[@]}" "$svc/EtlRunOption"
    check "$tag stranger-client" "$refused" '000 0' -- \
      curl "${w[@]}" "${v[@]}" --cacert "$ca" "${strange[@]}" "${json[@]}" "$svc/EtlRunOption"
  done
done

for proto in connect grpc grpcweb; do
  check "buf curl $proto client.pem" 0 '"optionName": "mtls"' -- \
    bufcurl --protocol "$proto" --cacert "$ca" "${mine[@]}" --data '{"createdByUser":"mtls"}' "$svc/EtlRunOption"
  check "buf curl $proto no certificate" '[1-9][0-9]*' '' -- \
    bufcurl --protocol "$proto" --cacert "$ca" --data '{"createdByUser":"mtls"}' "$svc/EtlRunOption"
  check "buf curl $proto stranger-client" '[1-9][0-9]*' '' -- \
    bufcurl --protocol "$proto" --cacert "$ca" "${strange[@]}" --data '{"createdByUser":"mtls"}' "$svc/EtlRunOption"
done

g() { "$grpcurl" -cacert "$ca" "$@" -d '{"created_by_user":"mtls"}' "$ADDR" etl_load.v1.EtlLoadService/EtlRunOption; }
check "grpcurl client.pem" 0 '"option_?[Nn]ame": "mtls"' -- g -cert "$CERTS/client.pem" -key "$CERTS/client.key"
check "grpcurl no certificate" '[1-9][0-9]*' '' -- g
check "grpcurl stranger-client" '[1-9][0-9]*' '' -- g -cert "$CERTS/stranger-client.pem" -key "$CERTS/stranger-client.key"

# With TLS 1.2 the handshake itself fails without an accepted certificate.
s_client() { timeout 20 openssl s_client -connect "$ADDR" -CAfile "$ca" -verify_return_error -brief "$@" </dev/null; }
check "s_client TLS 1.2 no certificate" '[1-9][0-9]*' '' -- s_client -tls1_2
check "s_client TLS 1.2 stranger-client" '[1-9][0-9]*' '' -- \
  s_client -tls1_2 -cert "$CERTS/stranger-client.pem" -key "$CERTS/stranger-client.key"
check "s_client TLS 1.2 client.pem" 0 'CONNECTION ESTABLISHED' -- \
  s_client -tls1_2 -cert "$CERTS/client.pem" -key "$CERTS/client.key"

# SIGHUP reads the client CA again: after the unrelated CA replaces it,
# stranger-client is served and client.pem refused.
trusted="$WORK/server-ca.pem"  # the server's own certificate stays signed by ca.pem
cp "$ca" "$trusted"
install -m 644 "$CERTS/stranger-ca.pem" "$CERTS/ca.pem.new" && mv "$CERTS/ca.pem.new" "$CERTS/ca.pem"
kill -HUP "$SERVER_PID"
as() { curl -sS -o /dev/null -w '%{http_code}' --cacert "$trusted" "$@" "$BASE_URL/a.txt" 2>/dev/null; }
for _ in $(seq 100); do [ "$(as "${strange[@]}")" = 200 ] && break; sleep 0.1; done
check "after reload: stranger-client" 0 '^200$' -- as "${strange[@]}"
check "after reload: client.pem" '[1-9][0-9]*' '^000$' -- as "${mine[@]}"
check "after reload: no certificate" '[1-9][0-9]*' '^000$' -- as
finish
