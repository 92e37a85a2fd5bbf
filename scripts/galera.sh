#!/usr/bin/env bash
# A private three-node MariaDB Galera cluster (multi-primary, every node writable) on 127.0.0.1,
# for the tests of several kem_server instances on different database nodes.
#
#   scripts/galera.sh start        start the three nodes (reuse the ones already up), wait until
#                                  the cluster has all three, write .run/galera.env
#   scripts/galera.sh stop         stop every node (by the pid in its pid file)
#   scripts/galera.sh status       say how each node runs; exit 0 only when all three are synced
#   scripts/galera.sh kill N       stop node N (1..3) at once with SIGKILL, as a crash would
#   scripts/galera.sh rejoin N     start node N again; it joins the others and catches up
#
# Everything lives under <repo>/.run/galera/nodeN/ (datadir, my.cnf, socket, pid, stderr log).
# Ports: node N (1..3) uses KEM_GALERA_PORT_BASE (default 13300) + 10*(N-1) + 6 for SQL, + 7 for
# group communication, + 8 for incremental and + 9 for full state transfer; all below 32768 (ports
# in the kernel's ephemeral range are sometimes taken by other programs' outgoing connections).
# The MySQL user "kem" has the password of .run/galera.pass.
#
# The first node starts a new cluster only when none of the three runs; the others join it. Full
# state transfer uses mariabackup (rsync fails on a fresh joiner). Runs as root.
set -euo pipefail

# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

RUN="$ROOT/.run"
GA="$RUN/galera"
BASE=${KEM_GALERA_PORT_BASE:-13300}
TIMEOUT=${KEM_GALERA_TIMEOUT:-240}
PROVIDER=/usr/lib/galera/libgalera_smm.so
NODES=(1 2 3)

sql_port() { echo $((BASE + 10 * ($1 - 1) + 6)); }
group_port() { echo $((BASE + 10 * ($1 - 1) + 7)); }
ist_port() { echo $((BASE + 10 * ($1 - 1) + 8)); }
sst_port() { echo $((BASE + 10 * ($1 - 1) + 9)); }
dir() { echo "$GA/node$1"; }

# Pid of node n's server (the process started with the node's my.cnf).
node_pid() { pid_alive "$(dir "$1")/mysqld.pid" "$(dir "$1")/my.cnf"; }

node_sql() { mariadb --no-defaults --socket="$(dir "$1")/mysqld.sock" -uroot --connect-timeout=2 -N -B "${@:2}"; }

# The node's value of a wsrep status variable, or nothing when it does not answer.
node_status() { node_sql "$1" -e "SHOW STATUS LIKE '$2'" 2>/dev/null | awk '{print $2}'; }

node_synced() {
  [ "$(node_status "$1" wsrep_local_state_comment)" = "Synced" ] && [ "$(node_status "$1" wsrep_ready)" = "ON" ]
}

write_cnf() {
  local n=$1 d
  d=$(dir "$n")
  cat >"$d/my.cnf" <<EOF
# Written by scripts/galera.sh; rewritten at every start.
[mariadbd]
datadir = $d/data
socket = $d/mysqld.sock
pid-file = $d/mysqld.pid
port = $(sql_port "$n")
bind-address = 127.0.0.1
skip-name-resolve
max_connections = 300
character-set-server = utf8mb4
collation-server = utf8mb4_general_ci
innodb_buffer_pool_size = 64M
innodb_log_file_size = 48M
innodb_flush_log_at_trx_commit = 2
# Galera replicates row events and needs interleaved auto-increment locks.
binlog_format = ROW
innodb_autoinc_lock_mode = 2
default_storage_engine = InnoDB
tmpdir = $d/tmp
wsrep_on = ON
wsrep_provider = $PROVIDER
wsrep_cluster_name = kem_test
wsrep_node_name = node$n
wsrep_node_address = 127.0.0.1:$(group_port "$n")
wsrep_node_incoming_address = 127.0.0.1:$(sql_port "$n")
wsrep_sst_receive_address = 127.0.0.1:$(sst_port "$n")
wsrep_sst_method = mariabackup
wsrep_sst_auth = root:
# Loopback only: a dead member is noticed within seconds rather than the default quarter minute.
wsrep_provider_options = "gmcast.listen_addr=tcp://127.0.0.1:$(group_port "$n");ist.recv_addr=127.0.0.1:$(ist_port "$n");gcache.size=128M;evs.keepalive_period=PT0.5S;evs.suspect_timeout=PT2S;evs.inactive_timeout=PT4S;evs.install_timeout=PT4S"
wsrep_slave_threads = 2
EOF
}

# Starts node n; cluster is "gcomm://" (a new cluster) or the addresses to join.
start_node() {
  local n=$1 cluster=$2 d pid
  d=$(dir "$n")
  mkdir -p "$d"
  if pid=$(node_pid "$n"); then
    say "node $n already running (pid $pid)"
    return 0
  fi
  port_open "$(sql_port "$n")" && die "port $(sql_port "$n") is taken by another process; choose another KEM_GALERA_PORT_BASE"
  # A state-transfer listener left behind by a failed join holds the transfer port.
  if [ -s "$d/socat.pid" ]; then
    kill -KILL "$(tr -dc '0-9' <"$d/socat.pid")" 2>/dev/null || true
    rm -f "$d/socat.pid"
  fi
  rm -f "$d/mysqld.sock" "$d/mysqld.pid"
  mkdir -p "$d/tmp"
  if ! mariadb_initialized "$d/data"; then
    # Its own temporary directory: installs of other servers on this machine share /tmp and
    # its temporary-table names.
    if ! mariadb_init "$d/data" "$d/install.log" --tmpdir="$d/tmp"; then
      show_log "$d/install.log" 40
      die "mariadb-install-db failed for node $n"
    fi
  fi
  write_cnf "$n"
  if [ "$cluster" = "gcomm://" ]; then
    # The first node may start a new cluster from its own data even after an unclean stop.
    [ -f "$d/data/grastate.dat" ] && sed -i 's/^safe_to_bootstrap: 0/safe_to_bootstrap: 1/' "$d/data/grastate.dat"
  fi
  say "starting node $n on 127.0.0.1:$(sql_port "$n") (cluster ${cluster})"
  setsid mariadbd --defaults-file="$d/my.cnf" --user=root --wsrep-cluster-address="$cluster" \
    </dev/null >>"$d/stderr.log" 2>&1 9>&- &
  echo $! >"$d/launch.pid"
}

wait_synced() {
  local n=$1 pid
  pid=$(tr -dc '0-9' <"$(dir "$n")/launch.pid" 2>/dev/null || true)
  wait_until "$TIMEOUT" 0.2 node_started "$n" "$pid" && return 0
  show_log "$(dir "$n")/stderr.log" 40
  die "node $n was not synced within ${TIMEOUT}s"
}

# True once node n is synced; gives up when the server launched as PID (may be empty) has exited
# and no other server of the node runs.
node_started() {
  local n=$1 pid=$2
  node_synced "$n" && return 0
  if [ -n "$pid" ] && pid_gone "$pid" && ! node_pid "$n" >/dev/null; then
    show_log "$(dir "$n")/stderr.log" 40
    die "node $n exited while starting"
  fi
  return 1
}

# Addresses of the group ports of every node but n.
peers_of() {
  local n=$1 out="" m
  for m in "${NODES[@]}"; do
    [ "$m" = "$n" ] && continue
    out+="${out:+,}127.0.0.1:$(group_port "$m")"
  done
  echo "gcomm://$out"
}

provision() {
  local pass
  pass=$(secret "$RUN/galera.pass")
  node_sql 1 <<EOF || die "could not create the MySQL user kem"
CREATE USER IF NOT EXISTS 'kem'@'127.0.0.1' IDENTIFIED BY '$pass';
CREATE USER IF NOT EXISTS 'kem'@'localhost' IDENTIFIED BY '$pass';
ALTER USER 'kem'@'127.0.0.1' IDENTIFIED BY '$pass';
ALTER USER 'kem'@'localhost' IDENTIFIED BY '$pass';
GRANT ALL PRIVILEGES ON *.* TO 'kem'@'127.0.0.1' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO 'kem'@'localhost' WITH GRANT OPTION;
EOF
}

write_env() {
  (umask 077; cat >"$GA/env.tmp" <<EOF
# Written by scripts/galera.sh start: the SQL addresses of the three nodes (comma-separated), and
# the port base, so that kill and rejoin from a shell that sourced this file reach the same nodes.
export KEM_GALERA_PORT_BASE=$BASE
export KEM_GALERA_ADDRS=127.0.0.1:$(sql_port 1),127.0.0.1:$(sql_port 2),127.0.0.1:$(sql_port 3)
export KEM_GALERA_USER=kem
export KEM_GALERA_PASSWORD=$(tr -d '\n' <"$RUN/galera.pass")
EOF
  )
  mv -f "$GA/env.tmp" "$RUN/galera.env"
  chmod 600 "$RUN/galera.env"
}

stop_node() {
  local n=$1 pid d
  d=$(dir "$n")
  if ! pid=$(node_pid "$n"); then
    return 0
  fi
  say "stopping node $n (pid $pid)"
  stop_pid "$pid" "$TIMEOUT" 0.5 || true
  if [ -s "$d/socat.pid" ]; then
    kill -KILL "$(tr -dc '0-9' <"$d/socat.pid")" 2>/dev/null || true
  fi
  rm -f "$d/mysqld.sock" "$d/mysqld.pid" "$d/socat.pid"
}

check_node() {
  case "${1:-}" in
    1 | 2 | 3) ;;
    *) die "node number 1, 2 or 3 expected" ;;
  esac
}

lock() {
  mkdir -p "$GA"
  exec 9>"$GA/galera.lock"
  flock -w "$((TIMEOUT * 2))" 9 || die "another scripts/galera.sh holds $GA/galera.lock"
}

[ "$(id -u)" = 0 ] || die "run me as root (mariadbd runs with --user=root)"
command -v mariabackup >/dev/null || die "mariabackup is missing (scripts/bootstrap.sh installs it)"
[ -f "$PROVIDER" ] || die "$PROVIDER is missing (scripts/bootstrap.sh installs galera-4)"

case "${1:-}" in
  start)
    lock
    chmod 700 "$RUN"
    started_at=$(date +%s%N)
    any=0
    for n in "${NODES[@]}"; do node_pid "$n" >/dev/null && any=1; done
    if [ "$any" = 0 ]; then
      start_node 1 "gcomm://"
      wait_synced 1
    fi
    for n in "${NODES[@]}"; do
      if ! node_pid "$n" >/dev/null; then
        start_node "$n" "$(peers_of "$n")"
        wait_synced "$n"
      fi
    done
    for n in "${NODES[@]}"; do wait_synced "$n"; done
    [ "$(node_status 1 wsrep_cluster_size)" = 3 ] || die "cluster size is $(node_status 1 wsrep_cluster_size), not 3"
    provision
    write_env
    say "three nodes synced on 127.0.0.1:$(sql_port 1),$(sql_port 2),$(sql_port 3) in" \
      "$(( ($(date +%s%N) - started_at) / 1000000 )) ms; settings in .run/galera.env"
    ;;
  stop)
    lock
    for n in 3 2 1; do stop_node "$n"; done
    ;;
  status)
    ok=0
    for n in "${NODES[@]}"; do
      if pid=$(node_pid "$n"); then
        say "node $n running (pid $pid, 127.0.0.1:$(sql_port "$n"), $(node_status "$n" wsrep_local_state_comment), cluster size $(node_status "$n" wsrep_cluster_size))"
        node_synced "$n" || ok=3
      else
        say "node $n not running"
        ok=3
      fi
    done
    exit $ok
    ;;
  kill)
    check_node "${2:-}"
    if pid=$(node_pid "$2"); then
      kill -KILL "$pid"
      say "node $2 (pid $pid) killed"
    else
      say "node $2 not running"
    fi
    ;;
  rejoin)
    check_node "${2:-}"
    lock
    start_node "$2" "$(peers_of "$2")"
    wait_synced "$2"
    say "node $2 synced"
    ;;
  *)
    echo "usage: $0 start|stop|status|kill N|rejoin N" >&2
    exit 2
    ;;
esac
