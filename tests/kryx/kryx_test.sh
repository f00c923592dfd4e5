#!/usr/bin/env bash
# tarnway-kryx against an independent AES-256-CBC: openssl enc with the same
# key (USER_KEY bytes 0-31) and IV (bytes 32-47).
set -uo pipefail
kryx=$1
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
expect_eq() { [[ "$2" == "$3" ]] || fail "$1: want [$2] got [$3]"; }

key='Tarnway-test-key-0123456789abcde'
iv='iv-0123456789abc'
export USER_KEY="${key}${iv}"
hexkey=$(printf %s "$key" | od -An -tx1 | tr -d ' \n')
hexiv=$(printf %s "$iv" | od -An -tx1 | tr -d ' \n')
unset S_PG_CONN_STR S_MS_CLIENT_SECRET

values=("host=db port=5432 user=etl password='p w'" "" "exactly16bytes!!" "caf$(printf '\xc3\xa9') and more than forty-eight bytes of text 0123456789")
for v in "${values[@]}"; do
  want=$(printf %s "$v" | openssl enc -aes-256-cbc -K "$hexkey" -iv "$hexiv" -base64 -A)
  got=$(printf '%s\n' "$v" | "$kryx" encrypt PG_CONN_STR)
  expect_eq "encrypt [$v]" "S_PG_CONN_STR=$want" "$got"
  # Round trips: through the environment, through standard input, and back through openssl.
  expect_eq "decrypt env [$v]" "$v" "$(S_PG_CONN_STR=${got#S_PG_CONN_STR=} "$kryx" decrypt PG_CONN_STR </dev/null)"
  expect_eq "decrypt stdin [$v]" "$v" "$(printf '%s\n' "$got" | "$kryx" decrypt PG_CONN_STR)"
  expect_eq "openssl decrypt [$v]" "$v" \
    "$(printf '%s' "${got#S_PG_CONN_STR=}" | openssl enc -d -aes-256-cbc -K "$hexkey" -iv "$hexiv" -base64 -A)"
done

# A key that already carries the prefix is not prefixed again; CRLF input is one value.
got=$(printf 'secret\r\n' | "$kryx" encrypt S_BC_ENVIRONMENT)
expect_eq "prefixed key" "S_BC_ENVIRONMENT=$(printf secret | openssl enc -aes-256-cbc -K "$hexkey" -iv "$hexiv" -base64 -A)" "$got"

# USER_KEY longer than 48 bytes: the rest is ignored.
expect_eq "long USER_KEY" "$(printf v | "$kryx" encrypt K)" "$(printf v | USER_KEY="${USER_KEY}extra-ignored" "$kryx" encrypt K)"

# Values from an env file; the process environment wins over it.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf 'USER_KEY=%s\nS_MS_CLIENT_SECRET=%s\n' "$USER_KEY" "$(printf s3cr3t | "$kryx" encrypt X | cut -d= -f2-)" >"$tmp/.kryx"
expect_eq "env file" "s3cr3t" "$(env -u USER_KEY "$kryx" --env-file "$tmp/.kryx" decrypt MS_CLIENT_SECRET </dev/null)"

# Failures: exact message, status 1, nothing on standard output, the input never echoed.
check_fail() {  # name, expected stderr, command...
  local name=$1 want=$2
  shift 2
  local out err rc
  out=$("$@" 2>"$tmp/err")
  rc=$?
  err=$(cat "$tmp/err")
  expect_eq "$name status" 1 "$rc"
  expect_eq "$name stdout" "" "$out"
  expect_eq "$name stderr" "$want" "$err"
}
check_fail "short USER_KEY" "tarnway-kryx: USER_KEY: invalid key_and_iv length" \
  env USER_KEY=short-key "$kryx" encrypt PG_CONN_STR <<<"topsecret"
check_fail "missing USER_KEY" "tarnway-kryx: Missing environment variable: USER_KEY" \
  env -u USER_KEY "$kryx" encrypt PG_CONN_STR <<<"topsecret"
check_fail "invalid Base64" "tarnway-kryx: cannot decrypt S_PG_CONN_STR: illegal base64 data at input byte 3" \
  "$kryx" decrypt PG_CONN_STR <<<"top secret"
check_fail "length not a multiple of 16" "tarnway-kryx: cannot decrypt S_PG_CONN_STR: block size cannot be zero" \
  "$kryx" decrypt PG_CONN_STR <<<"QUJDREVG"
check_fail "nothing to decrypt" "tarnway-kryx: nothing to decrypt: S_PG_CONN_STR is unset and standard input is empty" \
  "$kryx" decrypt PG_CONN_STR </dev/null
printf 'hunter2\n' >"$tmp/bad"
check_fail "bad env file" "tarnway-kryx: error loading file: $tmp/bad: line 1: expected KEY=VALUE" \
  "$kryx" --env-file "$tmp/bad" decrypt PG_CONN_STR </dev/null

for args in "" "encrypt" "encrypt A B" "shred KEY" "encrypt BAD-KEY"; do
  # shellcheck disable=SC2086
  "$kryx" $args </dev/null >/dev/null 2>&1
  expect_eq "usage [$args]" 2 "$?"
done

[[ $fails == 0 ]] && echo "kryx: all checks passed"
exit $((fails > 0))
