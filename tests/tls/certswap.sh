#!/usr/bin/env bash
# The certificate swapped under a running service (with_tls_server.sh): while
# a gRPC stream over HTTP/2 (buf curl) and a Connect stream over HTTP/1.1
# (curl) stay open, new certificate and key files replace the served ones and
# SIGHUP reloads them. A new connection is then shown the new certificate
# (its fingerprint) and the open streams still get every message and a clean
# end. Cases: a new certificate from the same CA, one from a new CA (the old
# CA is then refused), and reloads that fail (a key that does not match the
# certificate, a key file others may read): the old certificate stays.
set -uo pipefail
source "$(dirname "$0")/lib.sh"
n=30  # messages per stream, one every 200 ms
since="1970-01-01T00:00:$n.000000002Z"
fp() { openssl x509 -in "$1" -noout -fingerprint -sha256; }
trusted="$WORK/trusted-ca.pem"  # the CA a client needs for the certificate now served
cp "$CERTS/ca.pem" "$trusted"

# A Connect streaming request body: one JSON message in its envelope.
msg="{\"since_time\":\"$since\"}"
printf "\\x00\\x00\\x00\\x00\\x$(printf %02x ${#msg})%s" "$msg" >"$WORK/stream.body"

# swap NAME NEW_CERT NEW_KEY NEW_CA ACCEPTED [KEY_MODE]: replaces the served
# files, one rename each, while both streams run; ACCEPTED=1 when the reload
# must take.
swap() {
  local name="$1" cert="$2" key="$3" new_ca="$4" accepted="$5" key_mode="${6:-600}"
  local old_fp want_fp
  old_fp="$(served_fingerprint)"
  [ "$old_fp" = "$(fp "$CERTS/server.pem")" ] || fail "$name: before the swap the served certificate is not server.pem"
  want_fp="$old_fp"
  [ "$accepted" = 1 ] && want_fp="$(fp "$cert")"

  bufcurl --protocol grpc --cacert "$trusted" --data "{\"since_time\":\"$since\"}" \
    "$svc/EtlBatchLoad" >"$WORK/grpc.out" 2>&1 &
  local grpc_pid=$!
  curl -sS -N --http1.1 --cacert "$trusted" -H 'Content-Type: application/connect+json' \
    -H 'Connect-Protocol-Version: 1' --data-binary @"$WORK/stream.body" "$svc/EtlLoad" >"$WORK/connect.out" 2>&1 &
  local connect_pid=$!
  for _ in $(seq 100); do
    grep -q '"batchLoadId": "1"' "$WORK/grpc.out" && grep -aq '"batchLoadId":"1"' "$WORK/connect.out" && break
    sleep 0.1
  done
  grep -q '"batchLoadId": "1"' "$WORK/grpc.out" || fail "$name: the gRPC stream did not start"
  grep -aq '"batchLoadId":"1"' "$WORK/connect.out" || fail "$name: the Connect stream did not start"

  install -m "$key_mode" "$key" "$CERTS/server.key.new" && mv "$CERTS/server.key.new" "$CERTS/server.key"
  install -m 644 "$cert" "$CERTS/server.pem.new" && mv "$CERTS/server.pem.new" "$CERTS/server.pem"
  kill -HUP "$SERVER_PID"
  local seen=""
  if [ "$accepted" = 1 ]; then
    for _ in $(seq 100); do
      seen="$(served_fingerprint)"
      [ "$seen" = "$want_fp" ] && break
      sleep 0.1
    done
  else
    sleep 1  # a reload that fails shows nothing to wait for but its log line
    seen="$(served_fingerprint)"
  fi
  [ "$seen" = "$want_fp" ] && echo "ok   $name: a new connection sees the $([ "$accepted" = 1 ] && echo new || echo old) certificate" ||
    fail "$name: a new connection sees $seen, want $want_fp"
  # Only a stream still open at this point tells anything about keeping it.
  kill -0 "$grpc_pid" 2>/dev/null || fail "$name: the gRPC stream ended before the reload showed"
  kill -0 "$connect_pid" 2>/dev/null || fail "$name: the Connect stream ended before the reload showed"

  wait "$grpc_pid"
  local rc=$?
  [ "$rc" = 0 ] && [ "$(grep -c '"batchLoadId"' "$WORK/grpc.out")" = "$n" ] &&
    grep -q "\"batchLoadId\": \"$n\"" "$WORK/grpc.out" && echo "ok   $name: the gRPC stream got all $n messages" ||
    { fail "$name: gRPC stream (exit $rc)"; tail -5 "$WORK/grpc.out" | sed 's/^/     | /'; }
  wait "$connect_pid"
  rc=$?
  # The end-of-stream message (flag 2) of a stream that ended well is "{}".
  [ "$rc" = 0 ] && [ "$(grep -ao '"batchLoadId":"[0-9]*"' "$WORK/connect.out" | wc -l)" = "$n" ] &&
    [ "$(tail -c 7 "$WORK/connect.out" | od -An -tx1 | tr -d ' \n')" = "02000000027b7d" ] &&
    echo "ok   $name: the Connect stream got all $n messages and a clean end" ||
    { fail "$name: Connect stream (exit $rc)"; tail -c 300 "$WORK/connect.out" | sed 's/^/     | /'; echo; }

  if [ "$accepted" = 1 ] && ! cmp -s "$new_ca" "$trusted"; then
    check "$name: the old CA is refused now" 60 '' -- curl -sS --cacert "$trusted" "$BASE_URL/a.txt"
    cp "$new_ca" "$trusted"
  fi
  check "$name: a new connection is served" 0 '^hello' -- curl -sS --cacert "$trusted" "$BASE_URL/a.txt"
  check "$name: over gRPC too" 0 '"batchLoadId": "1"' -- \
    bufcurl --protocol grpc --cacert "$trusted" --data '{"since_time":"1970-01-01T00:00:01Z"}' "$svc/EtlBatchLoad"
}

# A second certificate from the same CA: tls_certs.sh keeps the CA it finds.
mkdir -p "$WORK/same-ca"
cp "$CERTS/ca.pem" "$CERTS/ca.key" "$WORK/same-ca/"
"$root/scripts/lib/tls_certs.sh" "$WORK/same-ca"
"$root/scripts/lib/tls_certs.sh" "$WORK/new-ca"
"$root/scripts/lib/tls_certs.sh" "$WORK/other"

swap "same CA" "$WORK/same-ca/server.pem" "$WORK/same-ca/server.key" "$CERTS/ca.pem" 1
swap "new CA" "$WORK/new-ca/server.pem" "$WORK/new-ca/server.key" "$WORK/new-ca/ca.pem" 1
# Reloads that fail: the certificate served stays, and the log says why.
while IFS='|' read -r name cert key mode why; do
  lines="$(wc -l <"$SERVER_LOG")"
  swap "$name" "$cert" "$key" "$WORK/new-ca/ca.pem" 0 "$mode" </dev/null
  tail -n +"$((lines + 1))" "$SERVER_LOG" | grep -i 'reload' | grep -qE -- "$why" &&
    echo "ok   $name: the log says why" || fail "$name: no reload line matching $why"
  # Put back what is served, for the next case.
  install -m 600 "$WORK/new-ca/server.key" "$CERTS/server.key"
  install -m 644 "$WORK/new-ca/server.pem" "$CERTS/server.pem"
done <<EOT
key of another certificate|$WORK/same-ca/server.pem|$WORK/other/server.key|600|server\.key
key file group-readable|$WORK/same-ca/server.pem|$WORK/same-ca/server.key|640|server\.key.*readable
EOT
kill -0 "$SERVER_PID" 2>/dev/null || fail "the service is gone"
finish
