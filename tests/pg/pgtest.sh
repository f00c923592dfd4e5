#!/usr/bin/env bash
# Throwaway PostgreSQL cluster for the tests: `pgtest.sh start DIR PORT` makes
# and starts one in DIR (Unix socket in DIR/sock, no TCP), `pgtest.sh stop DIR`
# stops it and removes DIR. Prints the connection string on start.
# `pgtest.sh crash DIR` stops it at once (immediate shutdown, as after a crash)
# and `pgtest.sh resume DIR PORT` starts it again.
set -euo pipefail
cmd=$1 dir=$2 port=${3:-54329}
bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
as_pg() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}
# PGTEST_OPTS adds server options (they win over these).
server_opts() {
  echo "-k $dir/sock -p $port -c listen_addresses='' -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=200 ${PGTEST_OPTS:-}"
}
case "$cmd" in
start)
  if [ -f "$dir/data/postmaster.pid" ]; then as_pg "$bindir/pg_ctl" -D "$dir/data" -m immediate stop >/dev/null 2>&1 || true; fi
  rm -rf "$dir"
  mkdir -p "$dir/sock"
  [ "$(id -u)" -eq 0 ] && chown -R postgres "$dir"
  as_pg "$bindir/initdb" -D "$dir/data" -A trust -U tarnway -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 ||
    { cat "$dir/initdb.log"; exit 1; }
  as_pg "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "$(server_opts)" start >/dev/null || { cat "$dir/server.log"; exit 1; }
  as_pg "$bindir/createdb" -h "$dir/sock" -p "$port" -U tarnway tarnway_test
  echo "host=$dir/sock port=$port dbname=tarnway_test user=tarnway"
  ;;
stop)
  if [ -f "$dir/data/postmaster.pid" ]; then as_pg "$bindir/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true; fi
  rm -rf "$dir"
  ;;
restart)
  as_pg "$bindir/pg_ctl" -D "$dir/data" -m fast -w restart >/dev/null
  ;;
crash)
  # What a power cut leaves: no shutdown checkpoint, unlogged tables reset at the next start.
  as_pg "$bindir/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null
  ;;
resume)
  # Starts an existing cluster again (after crash), recovering from its log.
  as_pg "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 -o "$(server_opts)" start >/dev/null ||
    { cat "$dir/server.log"; exit 1; }
  ;;
*) echo "usage: $0 start|stop|restart|crash|resume DIR [PORT]" >&2; exit 2 ;;
esac
