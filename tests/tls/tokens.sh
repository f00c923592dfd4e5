#!/usr/bin/env bash
# Caller tokens over TLS (the service run with --tokens): for each protocol
# (Connect unary over curl, Connect streaming and gRPC-Web over buf curl, gRPC
# over grpcurl) and each token case the call gets exactly its expected
# code; a token removed from config/.kryx is refused after SIGHUP, a reload
# that fails keeps the tokens there were; health, reflection and static files
# stay open, /metrics wants a token, CORS names the origin, EtlRun and
# EtlCancel are audited, and no token ever reaches the log.
set -uo pipefail
source "$(dirname "$0")/lib.sh"
ca="$CERTS/ca.pem"
TOKEN_WRONG="wr$(openssl rand -hex 16)" TOKEN_LATE="lt$(openssl rand -hex 16)"
tokens_seen=("$TOKEN_READ" "$TOKEN_OPERATE" "$TOKEN_SPARE" "$TOKEN_WRONG" "$TOKEN_LATE")

# The Authorization header a token case sends (none: no header).
auth() {
  case "$1" in
    none) ;;
    scheme) echo "Authorization: Basic $(printf 'operator:%s' "$TOKEN_OPERATE" | base64 -w0)" ;;
    empty) echo "Authorization: Bearer" ;;
    wrong) echo "Authorization: Bearer $TOKEN_WRONG" ;;
    read) echo "Authorization: Bearer $TOKEN_READ" ;;
    operate) echo "Authorization: Bearer $TOKEN_OPERATE" ;;
    spare) echo "Authorization: Bearer $TOKEN_SPARE" ;;
    late) echo "Authorization: Bearer $TOKEN_LATE" ;;
  esac
}

# Request bodies (Connect and buf curl take JSON; the stream sends two messages).
declare -A body=(
  [EtlRunOption]='{"created_by_user":"tok"}'
  [EtlRun]='{"action":"act","load_scope":"full"}'
  [EtlCancel]='{"batch_load_id":"4"}'
  [EtlBatchLoad]='{"since_time":"1970-01-01T00:00:02Z"}'
)
# What an allowed call answers.
declare -A answer=(
  [EtlRunOption]='"option_?[Nn]ame": ?"tok"'
  [EtlRun]='"error": ?"act/full/'
  [EtlCancel]='"was_?[Cc]ancelled": ?true'
  [EtlBatchLoad]='"batch_?[Ll]oad_?[Ii]d": ?"1".*"batch_?[Ll]oad_?[Ii]d": ?"2"'
)
# The procedures each client calls: curl the unary ones over Connect and the
# stream over Connect as it is on the wire (connect-raw), buf curl the stream
# over Connect and everything over gRPC-Web, grpcurl everything over gRPC.
declare -A procs=(
  [connect-unary]="EtlRunOption EtlRun"
  [connect-raw]="EtlBatchLoad"
  [connect-stream]="EtlBatchLoad"
  [grpc]="EtlRunOption EtlRun EtlBatchLoad"
  [grpc-web]="EtlRunOption EtlRun EtlBatchLoad"
)
clients=(connect-unary connect-raw connect-stream grpc grpc-web)
msg="${body[EtlBatchLoad]}"
printf "\\x00\\x00\\x00\\x00\\x$(printf %02x ${#msg})%s" "$msg" >"$WORK/stream.body"
# A Connect stream through curl; the envelopes' unprintable bytes shown as ".".
raw_stream() { timeout 60 curl -sS -D - "$@" | LC_ALL=C tr -c '[:print:]\n' '.'; }
audited=0  # EtlRun and EtlCancel calls made: each leaves one audit line

# call CLIENT TOKEN_CASE PROC CODE [ROLE]: one call; CODE is ok,
# unauthenticated or permission_denied; an allowed call answers Tarnway-Role: ROLE.
call() {
  local client="$1" tok="$2" proc="$3" code="$4" role="${5:-}" h rc pattern
  h="$(auth "$tok")"
  local hdr=()
  [ -n "$h" ] && hdr=(-H "$h")
  local name="$client $tok $proc -> $code"
  [[ "$proc" =~ ^Etl(Run|Cancel)$ ]] && audited=$((audited + 1))
  case "$client" in
    connect-unary)
      declare -A status=([ok]=200 [unauthenticated]=401 [permission_denied]=403)
      if [ "$code" = ok ]; then
        pattern="[Tt]arnway-[Rr]ole: $role.*${answer[$proc]}.*<200>"
      else
        pattern="\"code\": ?\"$code\".*<${status[$code]}>"
      fi
      check "$name" 0 "$pattern" -- curl -sS -D - -w '\n<%{http_code}>\n' --cacert "$ca" "${hdr[@]}" \
        -H 'Content-Type: application/json' -d "${body[$proc]}" "$svc/$proc"
      ;;
    connect-raw)
      # Errors too come in the end-of-stream message of an HTTP 200 answer.
      if [ "$code" = ok ]; then
        pattern="^HTTP/2 200.*[Tt]arnway-[Rr]ole: $role.*${answer[$proc]}.*[.]{5}\\{\\}\\s*$"
      else
        pattern="^HTTP/2 200.*[.]{4}.\\{\"error\":\\{\"code\":\"$code\""
      fi
      check "$name" 0 "$pattern" -- raw_stream --cacert "$ca" "${hdr[@]}" -H 'Content-Type: application/connect+json' \
        --data-binary @"$WORK/stream.body" "$svc/$proc"
      ;;
    connect-stream | grpc-web)
      declare -A rcs=([ok]=0 [unauthenticated]=128 [permission_denied]=56)
      local protocol=connect
      [ "$client" = grpc-web ] && protocol=grpcweb
      if [ "$code" = ok ]; then pattern="< \\(#1\\) [Tt]arnway-[Rr]ole: $role.*${answer[$proc]}"; else pattern="\"code\": \"$code\""; fi
      check "$name" "${rcs[$code]}" "$pattern" -- \
        bufcurl -v --protocol "$protocol" --cacert "$ca" "${hdr[@]}" --data "${body[$proc]}" "$svc/$proc"
      ;;
    grpc)
      declare -A rcs=([ok]=0 [unauthenticated]=80 [permission_denied]=71)
      declare -A names=([unauthenticated]=Unauthenticated [permission_denied]=PermissionDenied)
      if [ "$code" = ok ]; then pattern="tarnway-role: $role.*${answer[$proc]}"; else pattern="Code: ${names[$code]}"; fi
      local g=("$grpcurl" -v -cacert "$ca" -import-path "$PROTO_DIR" -proto etl_load/v1/etl_load.proto)
      [ -n "$h" ] && g+=(-H "${h/Authorization/authorization}")
      check "$name" "${rcs[$code]}" "$pattern" -- "${g[@]}" -d "${body[$proc]}" "$ADDR" "etl_load.v1.EtlLoadService/$proc"
      ;;
  esac
}

# every TOKEN_CASE: the code each kind of procedure gets (status procedures
# and streams need read, EtlRun and EtlCancel operate) and the role answered.
every() {  # every TOKEN_CASE STATUS_CODE OPERATE_CODE [ROLE]
  local tok="$1" status="$2" operate="$3" role="${4:-}" client proc
  for client in "${clients[@]}"; do
    for proc in ${procs[$client]}; do
      if [ "$proc" = EtlRun ]; then call "$client" "$tok" "$proc" "$operate" "$role"
      else call "$client" "$tok" "$proc" "$status" "$role"; fi
    done
  done
}

echo "# every protocol, every token case"
every none unauthenticated unauthenticated
every scheme unauthenticated unauthenticated
every empty unauthenticated unauthenticated
every wrong unauthenticated unauthenticated
every read ok permission_denied read
every operate ok ok operate
every spare ok ok operate

echo "# EtlCancel, the other operate procedure, and the schedule service"
call connect-unary read EtlCancel permission_denied
call connect-unary operate EtlCancel ok operate
call grpc read EtlCancel permission_denied
sched="$BASE_URL/etl_schedule.v1.EtlScheduleService/GetSchedules"
sj=(-H 'Content-Type: application/json' -d '{}')
check "GetSchedules without a token" 0 '"code":"unauthenticated".*<401>' -- \
  curl -sS -w '\n<%{http_code}>\n' --cacert "$ca" "${sj[@]}" "$sched"
check "GetSchedules read" 0 '[Tt]arnway-[Rr]ole: read.*<200>' -- \
  curl -sS -D - -w '\n<%{http_code}>\n' --cacert "$ca" -H "$(auth read)" "${sj[@]}" "$sched"

echo "# EtlRun without created_by_user gets the caller's name, on every protocol"
for user in "" ann; do
  want="${user:-operator}" data="{\"action\":\"act\",\"load_scope\":\"full\",\"created_by_user\":\"$user\"}"
  check "Connect EtlRun, user '$user'" 0 "\"error\":\"act/full/$want\"" -- \
    curl -sS --cacert "$ca" -H "$(auth operate)" -H 'Content-Type: application/json' -d "$data" "$svc/EtlRun"
  check "gRPC EtlRun, user '$user'" 0 "\"error\": \"act/full/$want\"" -- "$grpcurl" -cacert "$ca" \
    -H "$(auth operate)" -d "$data" "$ADDR" etl_load.v1.EtlLoadService/EtlRun
  check "gRPC-Web EtlRun, user '$user'" 0 "\"error\": \"act/full/$want\"" -- \
    bufcurl --protocol grpcweb --cacert "$ca" -H "$(auth operate)" --data "$data" "$svc/EtlRun"
  audited=$((audited + 3))
done

echo "# each request on a kept connection shows its own token"
for http in --http1.1 --http2; do
  one=(--cacert "$ca" "$http" -H 'Content-Type: application/json' -d '{}' -w '<%{http_code} %{num_connects}>\n')
  check "${http#--}: read, then none on the same connection" 0 '<200 1>.*<401 0>' -- \
    curl -sS -o /dev/null "${one[@]}" -H "$(auth read)" "$svc/EtlRunOption" --next -o /dev/null "${one[@]}" "$svc/EtlRunOption"
  check "${http#--}: read, then operate's EtlRun on the same connection" 0 '<200 1>.*<200 0>' -- \
    curl -sS -o /dev/null "${one[@]}" -H "$(auth read)" "$svc/EtlRunOption" \
    --next -o /dev/null "${one[@]}" -H "$(auth operate)" "$svc/EtlRun"
  audited=$((audited + 1))
done

echo "# open without a token: health, reflection, static files"
check "health Check over gRPC" 0 '"status": "SERVING"' -- "$grpcurl" -cacert "$ca" "$ADDR" grpc.health.v1.Health/Check
check "health Check over Connect" 0 '"status":"SERVING".*<200>' -- \
  curl -sS -w '\n<%{http_code}>\n' --cacert "$ca" -H 'Content-Type: application/json' -d '{}' \
  "$BASE_URL/grpc.health.v1.Health/Check"
check "reflection" 0 'etl_load.v1.EtlLoadService.*grpc.health.v1.Health' -- "$grpcurl" -cacert "$ca" "$ADDR" list
check "reflection describes" 0 'rpc EtlRun' -- "$grpcurl" -cacert "$ca" "$ADDR" describe etl_load.v1.EtlLoadService
check "static file" 0 '^hello.*<200>' -- curl -sS -w '\n<%{http_code}>\n' --cacert "$ca" "$BASE_URL/a.txt"

echo "# /metrics"
m() { curl -sS -D - -o /dev/null -w '<%{http_code}>\n' --cacert "$ca" "$@" "$BASE_URL/metrics"; }
check "metrics, no token" 0 '[Ww][Ww][Ww]-[Aa]uthenticate: Bearer.*<401>' -- m
check "metrics, wrong token" 0 '<401>' -- m -H "$(auth wrong)"
check "metrics, read" 0 '<200>' -- m -H "$(auth read)"
check "metrics, operate" 0 '<200>' -- m -H "$(auth operate)"

echo "# CORS names the allowed origin, never *"
cors() { curl -sS -D - -o /dev/null --cacert "$ca" "$@"; }
check "preflight, allowed origin" 0 "[Aa]ccess-[Cc]ontrol-[Aa]llow-[Oo]rigin: $ORIGIN" -- cors -X OPTIONS \
  -H "Origin: $ORIGIN" -H 'Access-Control-Request-Method: POST' \
  -H 'Access-Control-Request-Headers: authorization,content-type' "$svc/EtlRun"
grep -qiE '^access-control-allow-headers:.*authorization' <<<"$out" || fail "preflight allows no Authorization header"
check "answer, allowed origin" 0 "[Aa]ccess-[Cc]ontrol-[Ee]xpose-[Hh]eaders:[^\r]*[Tt]arnway-[Rr]ole" -- cors \
  -H "Origin: $ORIGIN" -H "$(auth read)" -H 'Content-Type: application/json' -d '{}' "$svc/EtlRunOption"
grep -qi "^access-control-allow-origin: $ORIGIN" <<<"$out" || fail "answer does not name the allowed origin"
for origin in "https://elsewhere.example" "null"; do
  check "origin $origin" 0 '' -- cors -H "Origin: $origin" -H "$(auth read)" -H 'Content-Type: application/json' \
    -d '{}' "$svc/EtlRunOption"
  grep -qiE '^access-control-allow-origin: *(\*|https://elsewhere|null)' <<<"$out" && fail "origin $origin allowed"
done

echo "# audit lines for EtlRun and EtlCancel: one a call, with caller, peer, procedure and outcome"
audits() {
  local want="$1" got
  got="$(grep -c ' audit ' "$SERVER_LOG")"
  [ "$got" = "$want" ] && echo "ok   $want audit lines" || fail "$got audit lines, want $want"
}
audits "$audited"
for line in 'EtlRun caller=reader peer=127\.0\.0\.1:[0-9]+ allowed=false' \
  'EtlRun caller=operator peer=127\.0\.0\.1:[0-9]+ allowed=true' \
  'EtlCancel caller=reader peer=127\.0\.0\.1:[0-9]+ allowed=false' \
  'EtlCancel caller=operator peer=127\.0\.0\.1:[0-9]+ allowed=true' \
  'EtlRun caller= peer=127\.0\.0\.1:[0-9]+ allowed=false'; do
  grep -qE " audit procedure=$line\$" "$SERVER_LOG" && echo "ok   audit $line" || fail "no audit line $line"
done

echo "# revoking: spare leaves config/.kryx, late joins; SIGHUP"
set_tokens() {  # replaces S_API_TOKENS in config/.kryx with the plain list given
  { grep -v '^S_API_TOKENS=' "$KRYX_FILE"; printf %s "$1" | "$KRYX" encrypt S_API_TOKENS; } >"$KRYX_FILE.new" &&
    mv "$KRYX_FILE.new" "$KRYX_FILE"
}
# status_of TOKEN_CASE: the HTTP status of a Connect call with it.
status_of() {
  curl -s -o /dev/null -w '%{http_code}' --cacert "$ca" -H "$(auth "$1")" -H 'Content-Type: application/json' \
    -d '{}' "$svc/EtlRunOption"
}
# await TOKEN_CASE STATUS: up to 10 s for the reload to show.
await() {
  for _ in $(seq 100); do [ "$(status_of "$1")" = "$2" ] && return 0; sleep 0.1; done
  fail "$1 still gets $(status_of "$1") (want $2) 10 s after SIGHUP"
}
set_tokens "reader:read:$TOKEN_READ,operator:operate:$TOKEN_OPERATE,late:read:$TOKEN_LATE"
kill -HUP "$SERVER_PID"
await spare 401
await late 200
every spare unauthenticated unauthenticated
every late ok permission_denied read
every read ok permission_denied read
every operate ok ok operate

echo "# a reload that fails keeps the tokens there were"
bad="wr$(openssl rand -hex 16)"
tokens_seen+=("$bad")
# break_kryx CASE: config/.kryx made unusable in one way.
break_kryx() {
  case "$1" in
    "bad role") set_tokens "reader:read:$TOKEN_READ,operator:admin:$bad" ;;
    "not encrypted") { grep -v '^S_API_TOKENS=' "$KRYX_FILE"; echo "S_API_TOKENS=reader:read:$bad"; } >"$KRYX_FILE.new" &&
      mv "$KRYX_FILE.new" "$KRYX_FILE" ;;
    "tokens gone") grep -v '^S_API_TOKENS=' "$KRYX_FILE" >"$KRYX_FILE.new" && mv "$KRYX_FILE.new" "$KRYX_FILE" ;;
    "file gone") rm -f "$KRYX_FILE" ;;
  esac
}
good_kryx="$(cat "$KRYX_FILE")"
for broken in "bad role" "not encrypted" "tokens gone" "file gone"; do
  echo "$good_kryx" >"$KRYX_FILE"
  break_kryx "$broken"
  lines="$(wc -l <"$SERVER_LOG")"
  kill -HUP "$SERVER_PID"
  reload_logged() { tail -n +"$((lines + 1))" "$SERVER_LOG" | grep -iE 'reload.*token' | grep -qiE 'kept|fail|error'; }
  for _ in $(seq 100); do reload_logged && break; sleep 0.1; done
  reload_logged && echo "ok   $broken: the failed reload is logged" || fail "$broken: the failed reload logged nothing"
  kill -0 "$SERVER_PID" 2>/dev/null || fail "$broken: the service stopped on a bad reload"
  call connect-unary operate EtlRun ok operate
  call grpc late EtlRunOption ok read
  call connect-unary none EtlRunOption unauthenticated
  call grpc spare EtlRunOption unauthenticated
done
echo "$good_kryx" >"$KRYX_FILE"

audits "$audited"
grep ' audit ' "$SERVER_LOG" | grep -vE ' peer=127\.0\.0\.1:[0-9]+ ' | head -3 | sed 's/^/FAIL no peer: /' | grep . &&
  fails=$((fails + 1))
echo "# no token in the log"
for t in "${tokens_seen[@]}"; do
  grep -qF -- "$t" "$SERVER_LOG" && fail "the log holds token ${t:0:2}..."
done
grep -qF -- "$(printf 'operator:%s' "$TOKEN_OPERATE" | base64 -w0)" "$SERVER_LOG" && fail "the log holds the Basic credentials"
kill -0 "$SERVER_PID" 2>/dev/null || fail "the service is gone"
finish
