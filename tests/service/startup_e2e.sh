#!/usr/bin/env bash
# Start-up failures of the real binary: each stops the process with a non-zero
# status and its message; a variable set in the environment wins over the env
# file. Usage: startup_e2e.sh <tarnway> <tarnway-kryx>
set -euo pipefail
tarnway="$1" kryx="$2"
work="$(mktemp -d /tmp/tarnway-startup.XXXXXX)"
trap 'rm -rf "$work"' EXIT
USER_KEY="$(openssl rand -base64 48 | tr -d '\n')"
export USER_KEY
fail=0
# expect NAME STATUS TEXT -- env assignments...: runs the binary in $work.
expect() {
  local name=$1 want_status=$2 want_text=$3
  shift 3
  local out status
  out=$(cd "$work" && env "$@" timeout 20 "$tarnway" 2>&1) && status=0 || status=$?
  if [ "$status" != "$want_status" ] || ! grep -qF -- "$want_text" <<<"$out"; then
    echo "FAIL $name: status $status (want $want_status), output: $out"
    fail=1
  else
    echo "ok   $name"
  fi
}
write_env() {
  mkdir -p "$work/config"
  {
    echo "BASE_LOG_DIR=$work/logs"
    echo "LOG_LEVEL=${1:-info}"
    printf %s "host=/nonexistent port=1 dbname=x user=x connect_timeout=1" | "$kryx" encrypt PG_CONN_STR
    echo "DB_UPDATE_TIMEOUT_MS=1000"
    echo "DB_MIN_CONNS=1"
    echo "DB_MAX_CONNS=${2:-2}"
  } >"$work/config/.kryx"
}

expect "no env file" 1 "Error loading .env file"
mkdir -p "$work/config" && printf 'A="unterminated\n' >"$work/config/.kryx"
expect "malformed env file" 1 "Error loading .env file"

write_env warning
expect "bad log level" 1 "invalid log level: WARNING"
write_env info notanumber
expect "bad integer" 1 "DB_MAX_CONNS"
write_env info
expect "no key material" 1 "USER_KEY" USER_KEY=
expect "missing base log dir" 1 "BASE_LOG_DIR" BASE_LOG_DIR=
# With the scheduler on, a schedule that does not read stops the start, naming its setting.
expect "bad schedule" 1 'FULL_SYNC_SCHEDULE: hour: 25 is out of range 0-23 in "0 25 * * *"' \
  SCHEDULE_ENABLED=true "FULL_SYNC_SCHEDULE=0 25 * * *" "INCR_SYNC_SCHEDULE=*/5 * * * *"
expect "bad time zone" 1 'SCHEDULE_TIME_ZONE: unknown time zone "Mars/Base"' \
  SCHEDULE_ENABLED=true SCHEDULE_TIME_ZONE=Mars/Base "FULL_SYNC_SCHEDULE=0 2 * * *" "INCR_SYNC_SCHEDULE=off"
# The environment wins over the file: a bad level from the environment stops it.
expect "environment wins" 1 "invalid log level: LOUD" LOG_LEVEL=loud
# Everything valid but the address, which another process holds: status 1.
busy=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 -c "import socket,time; s=socket.socket(); s.bind(('127.0.0.1',$busy)); s.listen(); time.sleep(60)" &
holder=$!
for _ in $(seq 600); do (exec 3<>"/dev/tcp/127.0.0.1/$busy") 2>/dev/null && break; sleep 0.05; done
expect "bind failure" 1 "" LISTEN_ADDR=127.0.0.1:$busy
kill $holder
grep -q "server error: " "$work"/logs/tarnway-*.txt || { echo "FAIL bind failure not logged"; fail=1; }
grep -q "Failed to close unfinished batch loads" "$work"/logs/tarnway-*.txt ||
  { echo "FAIL unreachable database not logged"; fail=1; }

# Secrets at start-up: a connection string with a typo, or one decrypted with
# the wrong key, stops the service with "invalid connection string" on
# standard error and in the log, and none of its text appears anywhere.
secret="hunter2-$RANDOM$RANDOM"
expect_clean() {  # NAME: the last run's output and log hold no secret and no raw bytes
  local name=$1
  if grep -qF -- "$secret" <<<"$out_last" || grep -qF -- "$secret" "$work"/logs/tarnway-*.txt; then
    echo "FAIL $name: the secret reached the output or the log"; fail=1
  elif LC_ALL=C grep -qP '[^\x09\x0a\x1b\x20-\x7e]' "$work"/logs/tarnway-*.txt <<<"$out_last"; then
    echo "FAIL $name: raw bytes in the output or the log"; fail=1
  else
    echo "ok   $name is clean"
  fi
}
run_last() { out_last=$(cd "$work" && env "$@" timeout 20 "$tarnway" 2>&1) || true; }
write_conn() {  # CONNSTR [KEY]: an env file whose connection string is CONNSTR, encrypted with KEY
  rm -rf "$work/logs"
  {
    echo "BASE_LOG_DIR=$work/logs"
    echo "LOG_LEVEL=info"
    printf %s "$1" | USER_KEY="${2:-$USER_KEY}" "$kryx" encrypt PG_CONN_STR
    echo "DB_UPDATE_TIMEOUT_MS=1000"
    echo "DB_MIN_CONNS=1"
    echo "DB_MAX_CONNS=2"
  } >"$work/config/.kryx"
}
write_conn "host=/nonexistent port=1 password $secret dbname=x"
expect "connection string typo" 1 "invalid connection string"
run_last
expect_clean "connection string typo"
grep -q "invalid connection string" "$work"/logs/tarnway-*.txt || { echo "FAIL typo not logged"; fail=1; }
write_conn "host=/nonexistent port=1 password=$secret dbname=x user=x connect_timeout=1" "$(openssl rand -base64 48 | tr -d '\n')"
expect "wrong USER_KEY" 1 "invalid connection string"
run_last
expect_clean "wrong USER_KEY"

# Log files are the owner's alone unless LOG_FILE_MODE says otherwise.
mode_of() { stat -c %a "$1"; }
write_env info
run_last
[ "$(mode_of "$work/logs")" = 700 ] && [ "$(mode_of "$(ls "$work"/logs/tarnway-*.txt)")" = 600 ] ||
  { echo "FAIL log modes: $(ls -la "$work/logs")"; fail=1; }
rm -rf "$work/logs"
run_last LOG_FILE_MODE=0640
[ "$(mode_of "$work/logs")" = 750 ] && [ "$(mode_of "$(ls "$work"/logs/tarnway-*.txt)")" = 640 ] ||
  { echo "FAIL LOG_FILE_MODE=0640: $(ls -la "$work/logs")"; fail=1; }
expect "bad LOG_FILE_MODE" 1 "invalid LOG_FILE_MODE: 0777" LOG_FILE_MODE=0777
exit $fail
