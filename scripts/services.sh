#!/usr/bin/env bash
# Private MariaDB and Redis for running and testing kem_server, on 127.0.0.1 only.
#
#   scripts/services.sh start    start both (reuse them when already up), wait until they answer,
#                                write .run/env
#   scripts/services.sh stop     stop both
#   scripts/services.sh status   say whether each runs; exit 0 only when both answer
#
# Everything lives under <repo>/.run/ (data, sockets, pid files, logs, passwords):
#   .run/mysql/     datadir, my.cnf, socket, pid, mysqld.log
#   .run/redis/     redis.conf (holds the password, mode 600), pid, redis.log
#   .run/mysql.pass password of the MySQL user "kem" (mode 600)
#   .run/redis.pass Redis password (mode 600)
#   .run/env        shell-sourceable KEM_MYSQL_* / KEM_REDIS_* settings (mode 600)
#
# Ports: KEM_MYSQL_PORT (default 3316) and KEM_REDIS_PORT (default 6390), used when a service is
# started; a service that already runs keeps its port. KEM_SERVICES_TIMEOUT (seconds, default 60)
# bounds the wait for each service to answer.
#
# Runs as root: mariadbd runs with --user=root so that the datadir may sit below /root.
# Passwords are never printed.
set -euo pipefail

# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

RUN="$ROOT/.run"
MY="$RUN/mysql"
RD="$RUN/redis"
MYSQL_PORT_WANTED=${KEM_MYSQL_PORT:-3316}
REDIS_PORT_WANTED=${KEM_REDIS_PORT:-6390}
TIMEOUT=${KEM_SERVICES_TIMEOUT:-60}

# Port a running service was started with (kept beside its config), else the wanted one.
port_of() {
  local file=$1 wanted=$2
  if [ -s "$file" ]; then tr -dc '0-9' <"$file"; else echo "$wanted"; fi
}

# ---------------------------------------------------------------- MariaDB

# shellcheck disable=SC2120  # so far only called with statements on standard input
mysql_root() { mariadb --no-defaults --socket="$MY/mysqld.sock" -uroot "$@"; }
mysql_ping() { mariadb-admin --no-defaults --socket="$MY/mysqld.sock" -uroot --connect-timeout=2 ping >/dev/null 2>&1; }
mysql_pid() { pid_alive "$MY/mysqld.pid" mariadbd || pid_alive "$MY/mysqld.pid" mysqld; }

mysql_write_cnf() {
  local port=$1
  cat >"$MY/my.cnf" <<EOF
# Written by scripts/services.sh; rewritten at every start.
[mariadbd]
datadir = $MY/data
socket = $MY/mysqld.sock
pid-file = $MY/mysqld.pid
log-error = $MY/mysqld.log
port = $port
bind-address = 127.0.0.1
skip-networking = 0
skip-name-resolve
max_connections = 300
max_allowed_packet = 64M
character-set-server = utf8mb4
collation-server = utf8mb4_general_ci
# A private development instance: favour speed over surviving a power cut.
innodb_flush_log_at_trx_commit = 2
innodb_buffer_pool_size = 128M
EOF
  echo "$port" >"$MY/port"
}

mysql_start() {
  mkdir -p "$MY"
  local pid port
  if pid=$(mysql_pid) && mysql_ping; then
    say "MariaDB already running (pid $pid, port $(port_of "$MY/port" "$MYSQL_PORT_WANTED"))"
    return 0
  fi
  if pid=$(mysql_pid); then
    # Alive but not answering: maybe still starting; give it the usual time below.
    say "MariaDB (pid $pid) is up but does not answer yet; waiting"
  else
    port=$MYSQL_PORT_WANTED
    port_open "$port" && die "port $port is already taken by another process; choose another one with KEM_MYSQL_PORT=..."
    rm -f "$MY/mysqld.sock" "$MY/mysqld.pid"
    if ! mariadb_initialized "$MY/data"; then
      say "creating the MariaDB datadir $MY/data"
      if ! mariadb_init "$MY/data" "$MY/install.log"; then
        show_log "$MY/install.log"
        die "mariadb-install-db failed"
      fi
    fi
    mysql_write_cnf "$port"
    say "starting MariaDB on 127.0.0.1:$port"
    setsid mariadbd --defaults-file="$MY/my.cnf" --user=root </dev/null >>"$MY/mysqld.log" 2>&1 9>&- &
    pid=$!
  fi
  wait_until "$TIMEOUT" 0.2 mysql_started "$pid" && return 0
  show_log "$MY/mysqld.log"
  die "MariaDB did not answer within ${TIMEOUT}s"
}

# True once MariaDB answers; gives up when its process PID has exited.
mysql_started() {
  mysql_ping && return 0
  if pid_gone "$1"; then
    show_log "$MY/mysqld.log"
    die "MariaDB exited while starting"
  fi
  return 1
}

# Creates (or re-keys) the application user and its database. Idempotent; the statements go
# through standard input so that the password never shows in a process list.
mysql_provision() {
  local pass
  pass=$(secret "$RUN/mysql.pass")
  mysql_root <<EOF || die "could not create the MySQL user kem"
CREATE USER IF NOT EXISTS 'kem'@'127.0.0.1' IDENTIFIED BY '$pass';
CREATE USER IF NOT EXISTS 'kem'@'localhost' IDENTIFIED BY '$pass';
ALTER USER 'kem'@'127.0.0.1' IDENTIFIED BY '$pass';
ALTER USER 'kem'@'localhost' IDENTIFIED BY '$pass';
GRANT ALL PRIVILEGES ON *.* TO 'kem'@'127.0.0.1' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO 'kem'@'localhost' WITH GRANT OPTION;
CREATE DATABASE IF NOT EXISTS kem CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
EOF
}

mysql_stop() {
  local pid
  if ! pid=$(mysql_pid); then
    say "MariaDB not running"
    return 0
  fi
  say "stopping MariaDB (pid $pid)"
  # A clean shutdown through the socket; TERM does the same when that fails, KILL when neither ends it.
  mariadb-admin --no-defaults --socket="$MY/mysqld.sock" -uroot shutdown >/dev/null 2>&1 || true
  stop_pid "$pid" "$TIMEOUT" || die "MariaDB (pid $pid) does not stop"
  rm -f "$MY/mysqld.sock" "$MY/mysqld.pid"
}

# ---------------------------------------------------------------- Redis

redis_ping() {
  local port=$1
  [ "$(REDISCLI_AUTH=$(tr -d '\n' <"$RUN/redis.pass" 2>/dev/null) \
    timeout 5 redis-cli --no-auth-warning -h 127.0.0.1 -p "$port" ping 2>/dev/null)" = "PONG" ]
}
redis_pid() { pid_alive "$RD/redis.pid" redis-server; }

redis_write_conf() {
  local port=$1 pass=$2
  (umask 077; cat >"$RD/redis.conf" <<EOF
# Written by scripts/services.sh; rewritten at every start.
bind 127.0.0.1
port $port
protected-mode yes
daemonize yes
pidfile "$RD/redis.pid"
logfile "$RD/redis.log"
dir "$RD"
databases 64
save ""
appendonly no
requirepass "$pass"
EOF
  )
  chmod 600 "$RD/redis.conf"
  echo "$port" >"$RD/port"
}

redis_start() {
  mkdir -p "$RD"
  local pid port pass
  pass=$(secret "$RUN/redis.pass")
  port=$(port_of "$RD/port" "$REDIS_PORT_WANTED")
  if pid=$(redis_pid) && redis_ping "$port"; then
    say "Redis already running (pid $pid, port $port)"
    return 0
  fi
  if pid=$(redis_pid); then
    say "Redis (pid $pid) runs but does not answer with the stored password; restarting it"
    stop_pid "$pid" "$TIMEOUT" || true
  fi
  port=$REDIS_PORT_WANTED
  port_open "$port" && die "port $port is already taken by another process; choose another one with KEM_REDIS_PORT=..."
  rm -f "$RD/redis.pid"
  redis_write_conf "$port" "$pass"
  say "starting Redis on 127.0.0.1:$port"
  if ! redis-server "$RD/redis.conf" </dev/null >>"$RD/redis.log" 2>&1 9>&-; then
    show_log "$RD/redis.log"
    die "redis-server failed to start"
  fi
  wait_until "$TIMEOUT" 0.2 redis_ping "$port" && return 0
  show_log "$RD/redis.log"
  die "Redis did not answer within ${TIMEOUT}s"
}

redis_stop() {
  local pid
  if ! pid=$(redis_pid); then
    say "Redis not running"
    return 0
  fi
  say "stopping Redis (pid $pid)"
  stop_pid "$pid" "$TIMEOUT" || die "Redis (pid $pid) does not stop"
  rm -f "$RD/redis.pid"
}

# ---------------------------------------------------------------- env file

write_env() {
  local mysql_port redis_port
  mysql_port=$(port_of "$MY/port" "$MYSQL_PORT_WANTED")
  redis_port=$(port_of "$RD/port" "$REDIS_PORT_WANTED")
  (umask 077; cat >"$RUN/env.tmp" <<EOF
# Written by scripts/services.sh start; source it to reach the private MariaDB and Redis.
export KEM_MYSQL_ADDR=127.0.0.1:$mysql_port
export KEM_MYSQL_USER=kem
export KEM_MYSQL_PASSWORD=$(tr -d '\n' <"$RUN/mysql.pass")
export KEM_MYSQL_DATABASE=kem
export KEM_REDIS_ADDR=127.0.0.1:$redis_port
export KEM_REDIS_PASSWORD=$(tr -d '\n' <"$RUN/redis.pass")
EOF
  )
  mv -f "$RUN/env.tmp" "$RUN/env"
  chmod 600 "$RUN/env"
}

status() {
  local ok=0 pid
  if pid=$(mysql_pid) && mysql_ping; then
    say "MariaDB running (pid $pid, 127.0.0.1:$(port_of "$MY/port" "$MYSQL_PORT_WANTED"))"
  else
    say "MariaDB not running"; ok=3
  fi
  local port
  port=$(port_of "$RD/port" "$REDIS_PORT_WANTED")
  if pid=$(redis_pid) && redis_ping "$port"; then
    say "Redis running (pid $pid, 127.0.0.1:$port)"
  else
    say "Redis not running"; ok=3
  fi
  return $ok
}

# One start or stop at a time per checkout.
lock() {
  mkdir -p "$RUN"
  exec 9>"$RUN/services.lock"
  flock -w "$((TIMEOUT * 3))" 9 || die "another scripts/services.sh holds $RUN/services.lock"
}

[ "$(id -u)" = 0 ] || die "run me as root (mariadbd runs with --user=root)"

case "${1:-}" in
  start)
    lock
    chmod 700 "$RUN"
    mysql_start
    mysql_provision
    redis_start
    write_env
    say "MariaDB on 127.0.0.1:$(port_of "$MY/port" "$MYSQL_PORT_WANTED") (user kem, database kem)," \
      "Redis on 127.0.0.1:$(port_of "$RD/port" "$REDIS_PORT_WANTED"); settings in .run/env"
    ;;
  stop)
    lock
    redis_stop
    mysql_stop
    ;;
  status)
    status
    ;;
  *)
    echo "usage: $0 start|stop|status" >&2
    exit 2
    ;;
esac
