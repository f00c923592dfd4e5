#!/usr/bin/env bash
# Makes a throwaway certificate authority and, signed by it, a server
# certificate for this machine (localhost, 127.0.0.1, ::1 and the host name)
# and a client certificate; keys are readable by their owner only. A second,
# unrelated authority signs "stranger-client" (a client the service must refuse).
# Existing files are kept, so a second call changes nothing.
# Usage: tls_certs.sh <dir> [extra DNS name ...]
# Writes: ca.pem ca.key server.pem server.key client.pem client.key
#         stranger-ca.pem stranger-client.pem stranger-client.key
set -euo pipefail
dir="$1"; shift
mkdir -p "$dir"
cd "$dir"
umask 077
ossl() { openssl "$@" 2>/dev/null; }

make_ca() {  # <name> <subject>
  [ -f "$1.pem" ] && return 0
  ossl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
    -subj "/CN=$2" -keyout "$1.key" -out "$1.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
}

make_leaf() {  # <name> <ca> <subject> <extensions>
  [ -f "$1.pem" ] && return 0
  ossl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$3" -keyout "$1.key" -out "$1.csr"
  printf '%s\n' "$4" >"$1.ext"
  ossl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 30 -extfile "$1.ext" -out "$1.pem"
  rm -f "$1.csr" "$1.ext"
}

san="DNS:localhost,IP:127.0.0.1,IP:::1"
host=$(hostname 2>/dev/null || true)
[ -n "$host" ] && [ "$host" != localhost ] && san="$san,DNS:$host"
for extra in "$@"; do san="$san,DNS:$extra"; done

make_ca ca "Tarnway throwaway CA"
make_leaf server ca localhost "subjectAltName=$san
extendedKeyUsage=serverAuth
basicConstraints=CA:FALSE"
make_leaf client ca "tarnway test client" "extendedKeyUsage=clientAuth
basicConstraints=CA:FALSE"
make_ca stranger-ca "Unrelated CA"
make_leaf stranger-client stranger-ca "stranger" "extendedKeyUsage=clientAuth
basicConstraints=CA:FALSE"
chmod 600 ./*.key
chmod 644 ./*.pem
