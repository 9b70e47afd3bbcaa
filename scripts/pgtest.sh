#!/usr/bin/env bash
# A throw-away PostgreSQL cluster for the tests.
#
#   scripts/pgtest.sh start STATE   initdb into STATE/data and start it (into a
#                                   temporary directory when the server's
#                                   user cannot reach STATE)
#   scripts/pgtest.sh stop STATE    stop it and remove its data
#   scripts/pgtest.sh restart STATE stop it (ending every connection) and
#                                   start it again where it was
#
# The server listens on a socket in a fresh temporary directory and on
# 127.0.0.1, on a port picked free at start.  Clients find it through two
# files that start writes:
#   STATE/conninfo      the socket connection (local trust; the directory
#                       is reachable by its owner only)
#   STATE/conninfo.tcp  the TCP connection (password from STATE/pgpass)
# A cluster left running by a killed run is stopped and wiped by the next
# start, so it can never break a later one.  PGTEST_SERVER_OPTIONS, when set,
# adds server options to start's (a test's own cluster with a smaller lock
# table, say: "-c max_locks_per_transaction=10").
set -euo pipefail

PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}
action=${1:?usage: pgtest.sh start|stop|restart STATE}
state=${2:?usage: pgtest.sh start|stop|restart STATE}
mkdir -p "$state"
state=$(cd "$state" && pwd)
# Where the data and the server's log live: STATE, or the temporary directory
# that STATE/home names.
home=$state
[ -f "$state/home" ] && home=$(cat "$state/home")
data=$home/data
role=dbkit
database=dbkit_test

# initdb refuses to run as root: the server then runs as postgres, and owns
# its directories.
as_server() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

own() {
  if [ "$(id -u)" -eq 0 ]; then chown postgres:postgres "$@"; fi
}

# Stops whatever an earlier run left, and removes its files.
stop_cluster() {
  if [ -f "$data/postmaster.pid" ] && [ -x "$PG_BIN/pg_ctl" ]; then
    as_server "$PG_BIN/pg_ctl" stop -D "$data" -m immediate -w -t 30 >/dev/null 2>&1 || true
    # A postmaster that pg_ctl could not stop (its data half gone) goes by pid.
    pid=$(head -n 1 "$data/postmaster.pid" 2>/dev/null || true)
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null &&
       grep -q postgres "/proc/$pid/comm" 2>/dev/null; then
      kill -QUIT "$pid" 2>/dev/null || true
    fi
  fi
  if [ -f "$state/socketdir" ]; then
    sock=$(cat "$state/socketdir")
    case "$sock" in
      */dbkit-pg.*) rm -rf "$sock" ;;
    esac
  fi
  rm -rf "$data" "$state/socketdir" "$state/conninfo" "$state/conninfo.tcp" \
         "$state/pgpass" "$state/port"
  case "$home" in
    */dbkit-pgdata.*) rm -rf "$home" ;;
  esac
  rm -f "$state/home"
  home=$state
  data=$home/data
}

# A TCP port nobody listens on now (the server's start is the final test).
free_port() {
  local used="" port local_addr state
  while read -r _ local_addr _ state _; do
    [ "$state" = "0A" ] && used+=" $((16#${local_addr##*:})) "
  done < <(tail -q -n +2 /proc/net/tcp /proc/net/tcp6 2>/dev/null)
  while :; do
    port=$(( 20000 + (RANDOM * 32768 + RANDOM) % 40000 ))
    case "$used" in *" $port "*) ;; *) echo "$port"; return ;; esac
  done
}

start_cluster() {
  stop_cluster
  own "$state"
  # A build tree under a directory that only root may enter (/root) is out
  # of the server's reach.
  if [ "$(id -u)" -eq 0 ] && ! runuser -u postgres -- test -w "$state" 2>/dev/null; then
    home=$(mktemp -d /tmp/dbkit-pgdata.XXXXXXXX)
    own "$home"
    echo "$home" >"$state/home"
    data=$home/data
  fi
  mkdir -p "$data"
  chmod 0700 "$data"
  own "$data"
  local sock
  sock=$(mktemp -d /tmp/dbkit-pg.XXXXXXXX)
  chmod 0700 "$sock"
  own "$sock"
  echo "$sock" >"$state/socketdir"

  local password
  password=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
  local pwfile=$home/initpw
  (umask 077; printf '%s\n' "$password" >"$pwfile")
  own "$pwfile"
  as_server "$PG_BIN/initdb" -D "$data" -U "$role" --pwfile="$pwfile" -E UTF8 \
    --locale=C.UTF-8 --auth-local=trust --auth-host=scram-sha-256 -N >"$state/initdb.log" 2>&1 || {
    cat "$state/initdb.log" >&2
    rm -f "$pwfile"
    exit 1
  }
  rm -f "$pwfile"

  # Room for many sessions (each is a connection) and their record locks
  # (advisory locks live in the shared lock table); speed over durability.
  local port tries=0
  while :; do
    port=$(free_port)
    if as_server "$PG_BIN/pg_ctl" start -D "$data" -w -t 60 -l "$home/server.log" -o \
        "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$sock \
         -c max_connections=300 -c max_locks_per_transaction=256 \
         -c fsync=off -c synchronous_commit=off -c full_page_writes=off \
         ${PGTEST_SERVER_OPTIONS:-}" >/dev/null; then
      break
    fi
    tries=$((tries + 1))
    if [ "$tries" -ge 5 ]; then
      echo "pgtest: the server did not start; its log:" >&2
      cat "$home/server.log" >&2 || true
      exit 1
    fi
  done
  echo "$port" >"$state/port"

  "$PG_BIN/psql" -X -q -h "$sock" -p "$port" -U "$role" -d postgres \
    -c "CREATE DATABASE $database" >/dev/null

  (umask 077; printf '127.0.0.1:%s:*:%s:%s\n' "$port" "$role" "$password" >"$state/pgpass")
  echo "host=$sock port=$port dbname=$database user=$role" >"$state/conninfo"
  echo "host=127.0.0.1 port=$port dbname=$database user=$role passfile=$state/pgpass" \
    >"$state/conninfo.tcp"
}

restart_cluster() {
  # pg_ctl starts it again with the options it was started with.
  as_server "$PG_BIN/pg_ctl" restart -D "$data" -m fast -w -t 60 -l "$home/server.log" >/dev/null
}

case "$action" in
  start) start_cluster ;;
  stop) stop_cluster ;;
  restart) restart_cluster ;;
  *) echo "usage: pgtest.sh start|stop|restart STATE" >&2; exit 2 ;;
esac
