#!/usr/bin/env bash
# Settings the service must refuse to start with: the process exits non-zero
# at once, with a message naming what is wrong and holding no token.
# Usage: startup.sh <fake_server> <tarnway-kryx>
set -uo pipefail
server="$(realpath "$1")" kryx="$(realpath "$2")"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d /tmp/tarnway-tls-start.XXXXXX)"
trap 'rm -rf "$work"' EXIT
certs="$work/tls"
"$here/../../scripts/lib/tls_certs.sh" "$certs"
"$here/../../scripts/lib/tls_certs.sh" "$work/other"
USER_KEY="$(openssl rand -base64 48 | tr -d '\n')"
export USER_KEY
fails=0
t1="ta$(openssl rand -hex 12)" t2="tb$(openssl rand -hex 12)"
short="tc$(openssl rand -hex 6)x"  # 15 characters
enc() { printf %s "$1" | "$kryx" encrypt S_API_TOKENS; }
cert="TLS_CERT_FILE=$certs/server.pem" key="TLS_KEY_FILE=$certs/server.key" cors="CORS_ALLOWED_ORIGINS=https://dash.example"

# start NAME WANT PATTERN [settings...]: runs the service with these settings
# (KEY=VALUE; the fake service reads them from its environment). WANT is "refused" (exits non-zero within 20 s, the
# output matches PATTERN and holds neither t1, t2 nor the short token) or
# "starts" (still running after 3 s).
start() {
  local name="$1" want="$2" pattern="$3" dir="$work/case" port out rc
  shift 3
  rm -rf "$dir" && mkdir -p "$dir"
  port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  local limit=20
  [ "$want" = starts ] && limit=3
  out="$(cd "$dir" && timeout "$limit" env "LISTEN_ADDR=127.0.0.1:$port" "$@" "$server" 2>&1)"
  rc=$?
  local ok=1
  if [ "$want" = starts ]; then
    [ "$rc" = 124 ] || ok=0
  else
    { [ "$rc" != 0 ] && [ "$rc" != 124 ]; } || ok=0
    grep -qE -- "$pattern" <<<"$out" || ok=0
    grep -qE 'Sanitizer|runtime error:' <<<"$out" && ok=0
    for t in "$t1" "$t2" "$short"; do grep -qF -- "$t" <<<"$out" && { ok=0; echo "     the message holds a token"; }; done
  fi
  if [ "$ok" = 1 ]; then
    echo "ok   $name: $(grep -m1 -E -- "${pattern:-.}" <<<"$out" | cut -c1-160)"
  else
    echo "FAIL $name (exit $rc, want $want; pattern $pattern)"
    sed 's/^/     | /' <<<"$out" | head -20
    fails=$((fails + 1))
  fi
}

# Controls: the settings the refusals differ from do start.
start "TLS" starts "" "$cert" "$key"
start "TLS, tokens and CORS" starts "" "$cert" "$key" "$cors" "$(enc "a:read:$t1,b:operate:$t2")"

chmod 640 "$certs/server.key"
start "key file group-readable" refused "server\.key" "$cert" "$key"
chmod 604 "$certs/server.key"
start "key file world-readable" refused "server\.key" "$cert" "$key"
chmod 600 "$certs/server.key"
start "only the certificate" refused "TLS_KEY_FILE" "$cert"
start "only the key" refused "TLS_CERT_FILE" "$key"
start "certificate file missing" refused "nope\.pem" "TLS_CERT_FILE=$work/nope.pem" "$key"
start "key of another certificate" refused "TLS|key|certificate" "$cert" "TLS_KEY_FILE=$work/other/server.key"
start "client CA without a certificate" refused "TLS_CLIENT_CA_FILE" "TLS_CLIENT_CA_FILE=$certs/ca.pem"
start "client CA file missing" refused "nope-ca\.pem" "$cert" "$key" "TLS_CLIENT_CA_FILE=$work/nope-ca.pem"

start "tokens without CORS_ALLOWED_ORIGINS" refused "CORS_ALLOWED_ORIGINS" "$cert" "$key" "$(enc "a:read:$t1")"
start "tokens with every origin allowed" refused "CORS_ALLOWED_ORIGINS" "$cert" "$key" "$(enc "a:read:$t1")" \
  "CORS_ALLOWED_ORIGINS=https://dash.example,*"
while IFS='|' read -r why list; do
  start "token list: $why" refused "S_API_TOKENS" "$cert" "$key" "$cors" "$(enc "$list")"
done <<EOT
unknown role|a:read:$t1,b:admin:$t2
token under 16 characters|a:read:$t1,b:read:$short
same name twice|a:read:$t1,a:operate:$t2
same token twice|a:read:$t1,b:operate:$t1
no role|a:read:$t1,b:$t2
no name|:read:$t1
EOT
start "token list not encrypted" refused "S_API_TOKENS" "$cert" "$key" "$cors" "S_API_TOKENS=a:read:$t1"

echo "$fails failure(s)"
[ "$fails" = 0 ]
