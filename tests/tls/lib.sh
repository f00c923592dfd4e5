# Shared by the TLS end-to-end scripts (sourced): the clients' paths and one
# way to check a case.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$here/../.."
buf="$root/tests/serving/node/node_modules/.bin/buf"
grpcurl="$root/.local/bin/grpcurl"
[ -x "$buf" ] || { echo "buf is not installed: run scripts/setup"; exit 1; }
[ -x "$grpcurl" ] || { echo "grpcurl is not installed: run scripts/setup"; exit 1; }
svc="$BASE_URL/etl_load.v1.EtlLoadService"
fails=0

# check NAME WANT_RC PATTERN -- command...: the exit status must match WANT_RC
# (an extended regex over the whole number) and the output, standard error
# included, must match PATTERN (grep -zE, so ".*" spans lines; "" for any).
# The output is left in $out.
check() {
  local name="$1" want_rc="$2" pattern="$3" rc
  shift 4
  # Shell functions here put their own time limit on what they run.
  if declare -F "$1" >/dev/null; then out="$("$@" 2>&1)"; else out="$(timeout 60 "$@" 2>&1)"; fi
  rc=$?
  if [[ "$rc" =~ ^($want_rc)$ ]] && { [ -z "$pattern" ] || LC_ALL=C grep -qzE -- "$pattern" < <(printf %s "$out"); }; then
    echo "ok   $name"
  else
    echo "FAIL $name (exit $rc, want $want_rc; pattern $pattern)"
    sed 's/^/     | /' <<<"$out" | head -30
    fails=$((fails + 1))
  fi
}

# A failed check of the caller's own making.
fail() {
  echo "FAIL $*"
  fails=$((fails + 1))
}

finish() {
  echo "$fails failure(s)"
  [ "$fails" = 0 ]
}

# buf curl with the schema from the repository; exits with 8 times the RPC code.
bufcurl() { timeout 60 "$buf" curl --schema "$root/proto" "$@"; }

# The SHA-256 fingerprint of the certificate a new connection is shown.
served_fingerprint() {
  timeout 20 openssl s_client -connect "$ADDR" -servername localhost </dev/null 2>/dev/null |
    openssl x509 -noout -fingerprint -sha256 2>/dev/null
}
