# Prints the env file of a service pointed at a tarnway-sim company: endpoint
# settings, encrypted secrets and run settings. Sourced by scripts/run and the
# end-to-end tests. USER_KEY must be exported.
# Usage: service_env KRYX PG_CONN SIM_URL LISTEN_ADDR LOG_DIR [KEY=VALUE...]
# Extra KEY=VALUE lines replace the defaults of the same key.
service_env() {
  local kryx=$1 conn=$2 sim=$3 listen=$4 logdir=$5
  shift 5
  local -A set=(
    [BASE_LOG_DIR]=$logdir [LOG_LEVEL]=info [DB_UPDATE_TIMEOUT_MS]=30000 [DB_MIN_CONNS]=2 [DB_MAX_CONNS]=16
    [LISTEN_ADDR]=$listen [MS_LOGIN_BASE_URL]=$sim [BC_API_BASE_URL]=$sim [PBI_API_BASE_URL]=$sim/v1.0/myorg
    [CONTEXT_TIMEOUT_MINUTES]=10 [SINGLE_PROCESS_TIMEOUT_MINUTES]=30 [RETRY_DELAY_MINUTES]=1
    [HOST_IP]=127.0.0.1 [LOCAL_IP]=127.0.0.1 [GRPC_PORT]=${listen##*:}
    [FULL_SYNC_LEVEL]=1 [FULL_SYNC_SCHEDULE]=daily [INCR_SYNC_LEVEL]=2 [INCR_SYNC_SCHEDULE]=hourly
    [MAX_CONCURRENT]=4 [MAX_FETCH_SIZE]=5000
  )
  local kv
  for kv in "$@"; do set[${kv%%=*}]=${kv#*=}; done
  local k
  for k in $(printf '%s\n' "${!set[@]}" | sort); do printf '%s=%s\n' "$k" "${set[$k]}"; done
  # Secrets: stored encrypted only. The simulator takes any tenant and client id.
  printf %s "$conn" | "$kryx" encrypt PG_CONN_STR
  printf %s 5e1a0000-0000-4000-8000-00000000a001 | "$kryx" encrypt MS_TENANT_UID
  printf %s 5e1a0000-0000-4000-8000-00000000c001 | "$kryx" encrypt MS_CLIENT_UID
  printf %s "${SIM_CLIENT_SECRET:-sim-secret}" | "$kryx" encrypt MS_CLIENT_SECRET
  printf %s 5e1a0000-0000-4000-8000-00000000b001 | "$kryx" encrypt PBI_WORKSPACE_UID
  printf %s 5e1a0000-0000-4000-8000-00000000d001 | "$kryx" encrypt PBI_DATASET_UID
  printf %s production | "$kryx" encrypt BC_ENVIRONMENT
  printf %s 00000000-0000-0000-0000-000000000001 | "$kryx" encrypt BC_COMPANY_UID
}
