#!/usr/bin/env bash
# Under mutual TLS (with_tls_server.sh --mtls), a client CA replaced and read
# again on SIGHUP also shuts out sessions made before: a client that resumes a
# session established with a certificate of the removed CA, presenting none,
# is refused like a full handshake with that certificate (TLS 1.2 session IDs
# and tickets, TLS 1.3 tickets).
set -uo pipefail
source "$(dirname "$0")/lib.sh"
trusted="$WORK/server-ca.pem"  # the server's own certificate stays signed by ca.pem
cp "$CERTS/ca.pem" "$trusted"
# get VERSION [s_client args...]: GET /a.txt on a connection of its own; prints
# whether the session was new or reused, and the answer.
get() {
  local v="$1"
  shift
  printf 'GET /a.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n' |
    timeout 10 openssl s_client "$v" -connect "$ADDR" -CAfile "$trusted" -ign_eof "$@" 2>&1
}
mine=(-cert "$CERTS/client.pem" -key "$CERTS/client.key")
versions=(-tls1_2 -tls1_3)
for v in "${versions[@]}"; do
  check "$v: a session with client.pem" 0 'New,.*hello' -- get "$v" "${mine[@]}" -sess_out "$WORK/session$v"
  # Resumption is on: without the reload this gets in, so the case below shows the reload's effect.
  check "$v: resumed before the reload" 0 'Reused,.*hello' -- get "$v" -sess_in "$WORK/session$v"
  get "$v" "${mine[@]}" -sess_out "$WORK/session$v" >/dev/null
done

install -m 644 "$CERTS/stranger-ca.pem" "$CERTS/ca.pem.new" && mv "$CERTS/ca.pem.new" "$CERTS/ca.pem"
kill -HUP "$SERVER_PID"
for _ in $(seq 100); do get -tls1_2 "${mine[@]}" | grep -q hello || break; sleep 0.1; done

for v in "${versions[@]}"; do
  check "$v: client.pem, a full handshake after the reload" '[0-9]+' 'alert unknown ca' -- get "$v" "${mine[@]}"
  grep -q hello <<<"$out" && fail "$v: client.pem was served after the reload"
  check "$v: resuming a session of client.pem after the reload" '[0-9]+' '' -- get "$v" -sess_in "$WORK/session$v"
  grep -q hello <<<"$out" && fail "$v: a session made under the removed client CA was resumed and served"
done
finish
