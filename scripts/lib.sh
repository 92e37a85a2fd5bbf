# shellcheck shell=bash
# Helpers shared by the scripts of scripts/ and by .ci/run. Source it first thing, relative to the
# script's own location, so that it works from any working directory:
#
#   . "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
#
# It defines functions and two variables, changes no shell option and runs nothing else; every
# function works under `set -euo pipefail`. Status 0 means success unless a function says otherwise.
#
# Variables
#   ROOT         the repository root (absolute; the parent of this file's folder)
#   SCRIPT_NAME  the sourcing script's file name without ".sh" (services, galera, run, ...): the
#                prefix of say, warn and die
#
# Output
#   say MSG...        prints "SCRIPT_NAME: MSG" on standard output (the words joined by blanks)
#   warn MSG...       the same on standard error
#   die MSG...        prints "SCRIPT_NAME: error: MSG" on standard error and exits the script with
#                     status 1
#   show_log FILE [LINES]
#                     prints the last LINES (default 30) lines of FILE on standard error between
#                     "---- last lines of FILE ----" and "----"; nothing when FILE does not exist
#
# Secrets
#   random_hex [BYTES]
#                     prints BYTES (default 16) random bytes from the kernel as 2*BYTES lower-case
#                     hex digits, no newline: safe in INI files, config files and SQL strings
#   secret FILE       prints the secret kept in FILE (no newline), first creating FILE with a fresh
#                     random_hex value when it is missing or empty; FILE is left at mode 600
#
# Processes and ports
#   port_open PORT    true when something accepts TCP connections on 127.0.0.1:PORT
#   pid_alive FILE|PID [TEXT]
#                     true when the process lives (FILE: the pid written in that file; an argument
#                     of digits only is the pid itself) and, with TEXT, its command line contains
#                     TEXT (a fixed string); prints the pid then. False for a missing or empty
#                     file, and for a pid that is gone or runs something else
#   pid_gone PID      true when no process PID exists (the opposite of pid_alive PID)
#   wait_until SECONDS INTERVAL COMMAND [ARG...]
#                     runs COMMAND in this shell until it succeeds, every INTERVAL seconds, for at
#                     most SECONDS seconds (both may have decimals, e.g. 0.2); COMMAND runs at least
#                     once. True as soon as COMMAND succeeds, false when the time is up. COMMAND may
#                     itself call die to give up early (e.g. when the process it waits for exited)
#   stop_pid PID [SECONDS [KILL_SECONDS]]
#                     sends TERM to PID, waits up to SECONDS (default 30) for it to end, then sends
#                     KILL and waits up to KILL_SECONDS (default SECONDS). True once PID is gone
#                     (also when it was gone already), false when it is still there
#
# Configuration and MariaDB
#   conf_value FILE KEY
#                     prints the value of the first "KEY = value" line of an INI-like FILE, the
#                     blanks around the key, the "=" and the value's end dropped; prints nothing
#                     when there is no such line. KEY is a plain name (it goes into a sed pattern)
#   mariadb_initialized DATADIR
#                     true when mariadb_init has completed in DATADIR
#   mariadb_init DATADIR LOG [OPTION...]
#                     creates DATADIR afresh (whatever was there is removed) and installs MariaDB's
#                     system tables in it with mariadb-install-db for a private server run as root:
#                     no option files read, root authenticated by the socket, no test database, no
#                     host-name lookups, --force (a minimal root may have no /etc/hosts). OPTIONs
#                     go to mariadb-install-db as well (e.g. --tmpdir=DIR). Its output goes to LOG.
#                     True when the install succeeded (DATADIR is then marked for
#                     mariadb_initialized); otherwise false, and LOG says why

# shellcheck disable=SC2034  # used by the scripts
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SCRIPT_NAME=$(basename "${BASH_SOURCE[1]:-$0}" .sh)

say() { echo "$SCRIPT_NAME: $*"; }
warn() { echo "$SCRIPT_NAME: $*" >&2; }
die() {
  echo "$SCRIPT_NAME: error: $*" >&2
  exit 1
}

show_log() {
  local file=$1 lines=${2:-30}
  if [ -f "$file" ]; then
    echo "---- last lines of $file ----" >&2
    tail -n "$lines" "$file" >&2
    echo "----" >&2
  fi
}

random_hex() { od -An -tx1 -N"${1:-16}" /dev/urandom | tr -d ' \n'; }

secret() {
  local file=$1
  if [ ! -s "$file" ]; then
    (umask 077; random_hex 16 >"$file")
  fi
  chmod 600 "$file"
  tr -d '\n' <"$file"
}

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

pid_alive() {
  local arg=$1 text=${2:-} pid cmdline
  if [[ $arg =~ ^[0-9]+$ ]]; then
    pid=$arg
  else
    [ -s "$arg" ] || return 1
    pid=$(tr -dc '0-9' <"$arg")
  fi
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 1
  if [ -n "$text" ]; then
    cmdline=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) || return 1
    [[ $cmdline == *"$text"* ]] || return 1
  fi
  echo "$pid"
}

pid_gone() { ! kill -0 "$1" 2>/dev/null; }

# Seconds with up to six decimals ("0.2", "60") as microseconds.
_lib_usec() {
  local s=$1 int frac=""
  int=${s%%.*}
  [[ $s == *.* ]] && frac=${s#*.}
  frac="${frac}000000"
  echo $((10#${int:-0} * 1000000 + 10#${frac:0:6}))
}

# Microseconds since the epoch (EPOCHREALTIME's decimal mark depends on the locale).
_lib_now_usec() { echo "${EPOCHREALTIME//[!0-9]/}"; }

wait_until() {
  local seconds=$1 interval=$2 deadline
  shift 2
  deadline=$(($(_lib_now_usec) + $(_lib_usec "$seconds")))
  while :; do
    "$@" && return 0
    (($(_lib_now_usec) < deadline)) || return 1
    sleep "$interval"
  done
}

stop_pid() {
  local pid=$1 seconds=${2:-30}
  local kill_seconds=${3:-$seconds}
  kill -TERM "$pid" 2>/dev/null || true
  wait_until "$seconds" 0.2 pid_gone "$pid" && return 0
  kill -KILL "$pid" 2>/dev/null || true
  wait_until "$kill_seconds" 0.1 pid_gone "$pid"
}

conf_value() {
  sed -n "s/^[[:space:]]*$2[[:space:]]*=[[:space:]]*//; T; s/[[:space:]]*\$//; p; q" "$1"
}

mariadb_initialized() { [ -f "$1/.kem-initialized" ]; }

mariadb_init() {
  local datadir=$1 log=$2
  shift 2
  rm -rf "$datadir"
  mkdir -p "$datadir"
  mariadb-install-db --no-defaults --datadir="$datadir" "$@" --user=root --skip-test-db \
    --skip-name-resolve --force --auth-root-authentication-method=socket >"$log" 2>&1 || return
  touch "$datadir/.kem-initialized"
}
