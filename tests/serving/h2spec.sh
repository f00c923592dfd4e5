#!/usr/bin/env bash
# h2spec against the fake service: HTTP/2 with prior knowledge on the
# cleartext port, or over TLS (ALPN h2) with a throwaway certificate. Passes
# when every case passes except the known failures listed below, and fails
# too when a known failure starts passing, so that the list stays true.
# Usage: h2spec.sh <h2spec> <fake_server> [--tls]
set -euo pipefail
h2spec="$1" server="$2" mode="${3:-cleartext}"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d /tmp/tarnway-h2spec.XXXXXX)"
trap 'rm -rf "$work"' EXIT
flags=()
if [ "$mode" = --tls ]; then
  mode=tls
  "$here/../../scripts/lib/tls_certs.sh" "$work/certs"
  export TLS_CERT_FILE="$work/certs/server.pem" TLS_KEY_FILE="$work/certs/server.key"
  flags=(-t -k)
fi
export H2SPEC_OUT="$work/out"
# h2spec exits non-zero on any failing case; its JUnit report is what is judged.
"$here/with_server.sh" "$server" bash -c '"$0" -h 127.0.0.1 -p "$PORT" "$@" >"$H2SPEC_OUT" 2>&1 || true' \
  "$h2spec" "${flags[@]}" -j "$work/report.xml"

python3 - "$work/report.xml" "$mode" "$work/out" <<'PY'
import os, sys, xml.etree.ElementTree as ET

report, mode, out = sys.argv[1:]
# Known failures: (h2spec section, case) -> the modes they fail in, and why.
KNOWN = {
    # The cleartext port serves HTTP/1.1 and HTTP/2 on one socket and tells
    # them apart by the preface: anything else is read as HTTP/1.1 and gets a
    # 400 answer before the close, where h2spec wants the close alone. Over
    # TLS, ALPN has chosen h2 and a bad preface ends the connection.
    ("http2/3.5", "Sends invalid connection preface"): {"cleartext"},
    # nghttp2 ignores a HEADERS frame on a stream id below one already used
    # (it takes it for a closed stream) instead of ending the connection.
    ("http2/5.1.1", "Sends stream identifier that is numerically smaller than previous"): {"cleartext", "tls"},
}
if not os.path.exists(report) or os.path.getsize(report) == 0:
    sys.exit("h2spec wrote no report:\n" + open(out).read())
cases = {}
for tc in ET.parse(report).getroot().iter("testcase"):
    bad = tc.find("failure")
    if bad is None:
        bad = tc.find("error")
    cases[(tc.get("package"), tc.get("classname"))] = None if bad is None else (bad.text or "").strip().replace("\n", "\n    ")
if not cases:
    sys.exit("h2spec ran no cases:\n" + open(out).read())
problems = []
for key, failure in sorted(cases.items()):
    expected = mode in KNOWN.get(key, ())
    if failure is not None and not expected:
        problems.append(f"FAILED {key[0]}: {key[1]}\n    {failure}")
    elif failure is None and expected:
        problems.append(f"NOW PASSES (drop it from the known failures) {key[0]}: {key[1]}")
for key, modes in KNOWN.items():
    if mode in modes and key not in cases:
        problems.append(f"NOT RUN (known failure) {key[0]}: {key[1]}")
failed = sum(f is not None for f in cases.values())
print(f"h2spec {mode}: {len(cases) - failed} of {len(cases)} passed, {failed} failed")
if problems:
    print("\n".join(problems))
    sys.exit(1)
PY
