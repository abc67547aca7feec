#!/usr/bin/env bash
# Private MariaDB servers for the tests, started from Debian's mariadb-server
# package without touching the machine's own database set-up: every server
# gets its own data folder, socket, pid file and TCP port on 127.0.0.1 under
# STATE, reads no system option file (--no-defaults) and runs no service.
#
#   mariadb.sh start STATE NAME...   start one server per NAME
#   mariadb.sh stop STATE            stop every server under STATE, remove STATE
#
# For each NAME, STATE/NAME/env holds the shell assignments a test reads:
#   KV_TEST_DB_HOST, KV_TEST_DB_PORT, KV_TEST_DB_SOCKET,
#   KV_TEST_DB_USER, KV_TEST_DB_PASS (an account with every privilege)
# With KV_TEST_MARIADB=none in the environment nothing is started and
# STATE/NAME/none says so to the tests, which then skip.
set -euo pipefail

die() { echo "mariadb.sh: $*" >&2; exit 1; }

find_program() {
  local name
  for name in "$@"; do
    if command -v "$name" >/dev/null 2>&1; then command -v "$name"; return 0; fi
    if [ -x "/usr/sbin/$name" ]; then echo "/usr/sbin/$name"; return 0; fi
  done
  return 1
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

stop_one() {
  local dir=$1 pid
  [ -f "$dir/pid" ] || return 0
  pid=$(cat "$dir/pid" 2>/dev/null || true)
  # Only a server started from this folder is ours to stop.
  if [ -n "$pid" ] && [ -r "/proc/$pid/cmdline" ] && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF -- "--datadir=$dir/data"; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 300); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$dir/pid"
}

stop_all() {
  local state=$1 dir
  [ -d "$state" ] || return 0
  for dir in "$state"/*/; do
    [ -d "$dir" ] && stop_one "${dir%/}"
  done
  rm -rf "$state"
}

start_one() {
  local dir=$1 server install client port user_args=() i
  server=$(find_program mariadbd mysqld) || die "no mariadbd (install mariadb-server: scripts/install-deps.sh)"
  install=$(find_program mariadb-install-db mysql_install_db) || die "no mariadb-install-db"
  client=$(find_program mariadb mysql) || die "no mariadb client"
  mkdir -p "$dir/data"
  chmod 0700 "$dir"
  # The server refuses to run as root unless told to; as anyone else it
  # simply runs as that user.
  [ "$(id -u)" -eq 0 ] && user_args=(--user=root)

  "$install" --no-defaults --datadir="$dir/data" "${user_args[@]}" \
    --auth-root-authentication-method=socket --auth-root-socket-user="$(id -un)" \
    --skip-test-db >"$dir/install.log" 2>&1 || { cat "$dir/install.log" >&2; die "mariadb-install-db failed"; }

  for attempt in 1 2 3; do
    port=$(free_port)
    "$server" --no-defaults --datadir="$dir/data" "${user_args[@]}" \
      --socket="$dir/sock" --port="$port" --bind-address=127.0.0.1 \
      --pid-file="$dir/pid" --log-error="$dir/server.log" \
      --skip-log-bin --innodb-buffer-pool-size=16M --innodb-log-file-size=8M \
      --max-connections=50 --skip-name-resolve >/dev/null 2>&1 </dev/null &
    for i in $(seq 300); do
      if "$client" --no-defaults --socket="$dir/sock" -e 'SELECT 1' >/dev/null 2>&1; then break 2; fi
      kill -0 $! 2>/dev/null || break
      sleep 0.1
    done
    stop_one "$dir"
    [ "$attempt" -eq 3 ] && { tail -20 "$dir/server.log" >&2; die "the server in $dir did not start"; }
  done

  # A test account reachable over TCP and over the socket; root stays
  # reachable only through the socket by the user that started the server.
  "$client" --no-defaults --socket="$dir/sock" <<'SQL'
CREATE USER 'kvadmin'@'127.0.0.1' IDENTIFIED BY 'kv-admin-pass';
CREATE USER 'kvadmin'@'localhost' IDENTIFIED BY 'kv-admin-pass';
GRANT ALL PRIVILEGES ON *.* TO 'kvadmin'@'127.0.0.1' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO 'kvadmin'@'localhost' WITH GRANT OPTION;
SQL
  cat >"$dir/env" <<EOF
KV_TEST_DB_HOST=127.0.0.1
KV_TEST_DB_PORT=$port
KV_TEST_DB_SOCKET=$dir/sock
KV_TEST_DB_USER=kvadmin
KV_TEST_DB_PASS=kv-admin-pass
EOF
  echo "MariaDB $("$client" --no-defaults --socket="$dir/sock" -N -B -e 'SELECT VERSION()') on 127.0.0.1:$port ($dir)"
}

cmd=${1:-}
state=${2:-}
[ -n "$cmd" ] && [ -n "$state" ] || die "usage: mariadb.sh start STATE NAME... | stop STATE"
case "$state" in /*) ;; *) state=$PWD/$state ;; esac
case "$cmd" in
  start)
    shift 2
    [ $# -gt 0 ] || die "name at least one server"
    stop_all "$state"  # leftovers of an interrupted run
    mkdir -p "$state"
    if [ "${KV_TEST_MARIADB:-}" = none ]; then
      for name in "$@"; do mkdir -p "$state/$name" && : >"$state/$name/none"; done
      echo "KV_TEST_MARIADB=none: no MariaDB server started; the database tests skip"
      exit 0
    fi
    for name in "$@"; do
      start_one "$state/$name" || { stop_all "$state"; exit 1; }
    done
    ;;
  stop)
    stop_all "$state"
    ;;
  *) die "unknown command $cmd" ;;
esac
