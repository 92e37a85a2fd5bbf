#!/usr/bin/env bash
# Installs, builds and runs kem_server on this machine with everything it needs, all local:
#   1. Debian packages of the run set (scripts/bootstrap.sh run; the test tools come with test.sh)
#   2. build into build/ on every core, with public links pointing at the local object store
#   3. private MariaDB and Redis on 127.0.0.1 (scripts/services.sh start)
#   4. conf/app.conf if absent and the run-time directories (scripts/write-conf.sh)
#   5. the local object store build/oss_local, in the background (stopped when this script ends)
#   6. once: a first administrator (credentials kept in .run/admin.txt and shown on every run)
#   7. once: demo loggers with a week of readings (build/kem_sim demo)
#   8. kem_server from the repository root, its output in .run/kem_server.log; once it answers,
#      the last lines printed are its address, the console's address and the administrator's login
# Stop it with Ctrl-C. MariaDB and Redis keep running: scripts/services.sh stop.
# If kem_server exits, so does this script, with kem_server's exit status.
#
# Environment: KEM_HTTP_PORT (8080) for a new conf/app.conf, KEM_OSS_PORT (9400) for the local
# object store, KEM_MYSQL_PORT / KEM_REDIS_PORT as in scripts/services.sh.
set -euo pipefail

# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

cd "$ROOT"
RUN="$ROOT/.run"
OSS_PORT=${KEM_OSS_PORT:-9400}
OSS_URL="http://127.0.0.1:$OSS_PORT"

# Executables that the tools/ folder will produce (each tools/<name>/main.cpp is one).
tool_built() { [ -f "tools/$1/main.cpp" ] && [ -x "build/$1" ]; }

bash scripts/bootstrap.sh run

say "building into build/"
targets=(kem_server)
for main in tools/*/main.cpp; do
  [ -f "$main" ] && targets+=("$(basename "$(dirname "$main")")")
done
cmake -S . -B build -DOSS_QINIU_URL="$OSS_URL" >/dev/null
cmake --build build -j"$(nproc)" --target "${targets[@]}"

bash scripts/services.sh start
bash scripts/write-conf.sh

# ---------------------------------------------------------------- local object store
oss_pid=""
# shellcheck disable=SC2317  # run by the EXIT trap
stop_oss() {
  if [ -n "$oss_pid" ] && kill -0 "$oss_pid" 2>/dev/null; then
    kill -TERM "$oss_pid" 2>/dev/null || true
  fi
  rm -f "$RUN/oss_local.pid"
}
trap stop_oss EXIT
# True once the store listens, or when it has exited.
# shellcheck disable=SC2317  # run by wait_until
oss_settled() { port_open "$OSS_PORT" || pid_gone "$oss_pid"; }

if tool_built oss_local; then
  # A store left behind by an earlier run that was killed: replace it (the keys may have changed).
  if [ -s "$RUN/oss_local.pid" ]; then
    if old=$(pid_alive "$RUN/oss_local.pid" oss_local); then
      kill -TERM "$old" 2>/dev/null || true
      wait_until 5 0.1 pid_gone "$old" || true
    fi
    rm -f "$RUN/oss_local.pid"
  fi
  if port_open "$OSS_PORT"; then
    say "note: port $OSS_PORT is taken by another process; the local object store is not started" \
      "(exports and uploads will fail; choose another port with KEM_OSS_PORT=...)"
  else
    mkdir -p "$RUN/oss"
    # The secret key goes through the environment, not the command line that anyone can read.
    OSS_LOCAL_SECRET_KEY=$(conf_value conf/app.conf Qiniu_SecretKey) setsid build/oss_local --port "$OSS_PORT" \
      --data "$RUN/oss" --access-key "$(conf_value conf/app.conf Qiniu_AccessKey)" \
      --bucket "$(conf_value conf/app.conf Qiniu_BUCKET)" </dev/null >>"$RUN/oss_local.log" 2>&1 &
    oss_pid=$!
    echo "$oss_pid" >"$RUN/oss_local.pid"
    wait_until 10 0.1 oss_settled || true
    if port_open "$OSS_PORT"; then
      say "local object store on $OSS_URL (data in .run/oss, log .run/oss_local.log)"
    else
      say "note: the local object store did not come up; last lines of .run/oss_local.log:"
      tail -n 20 "$RUN/oss_local.log" || true
    fi
  fi
else
  say "note: build/oss_local does not exist yet; the local object store is not started"
fi

# ---------------------------------------------------------------- first administrator
if [ ! -s "$RUN/admin.txt" ]; then
  if build/kem_server admin-add --help >/dev/null 2>&1; then
    admin_pass=$(random_hex 8)
    if printf '%s\n' "$admin_pass" | build/kem_server admin-add --user admin --name "Administrator"; then
      (umask 077; printf 'user: admin\npassword: %s\n' "$admin_pass" >"$RUN/admin.txt")
    else
      say "note: creating the first administrator failed; see the lines above"
    fi
    unset admin_pass
  else
    say "note: this kem_server has no admin-add command yet; no administrator created"
  fi
fi
[ -s "$RUN/admin.txt" ] && chmod 600 "$RUN/admin.txt"

# ---------------------------------------------------------------- demo readings
if [ ! -f "$RUN/demo-seeded" ]; then
  if tool_built kem_sim && build/kem_sim --help 2>&1 | grep -qw demo; then
    say "seeding demo loggers and readings with build/kem_sim demo"
    if build/kem_sim demo; then
      touch "$RUN/demo-seeded"
    else
      say "note: build/kem_sim demo failed; it will be tried again on the next run"
    fi
  else
    say "note: build/kem_sim (with a demo command) does not exist yet; no demo readings"
  fi
fi

# ---------------------------------------------------------------- the service
http_port=$(conf_value conf/app.conf HTTPPort)
[ -n "$http_port" ] || die "conf/app.conf has no HTTPPort"
if port_open "$http_port"; then
  die "port $http_port is already in use; stop that process or set HTTPPort in conf/app.conf"
fi

# "200" from /healthz on the port: the server has started and answers requests.
answers() {
  (
    exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 1
    printf 'GET /healthz HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
    IFS= read -r -t 5 status_line <&3 || exit 1
    [[ $status_line == "HTTP/"*" 200"* ]]
  ) 2>/dev/null
}

say "starting kem_server (output in .run/kem_server.log)"
build/kem_server >>"$RUN/kem_server.log" 2>&1 &
server_pid=$!
# Ctrl-C and TERM reach the server through this script; then it ends with the server's status.
trap 'kill -TERM "$server_pid" 2>/dev/null || true' INT TERM
until answers "$http_port"; do
  if ! kill -0 "$server_pid" 2>/dev/null; then
    status=0
    wait "$server_pid" || status=$?
    say "kem_server exited with status $status before it answered; last lines of .run/kem_server.log:"
    tail -n 30 "$RUN/kem_server.log" || true
    exit "$status"
  fi
  sleep 0.2
done
say "Ctrl-C stops the server; MariaDB and Redis keep running (scripts/services.sh stop)"
echo "kem_server listening on http://127.0.0.1:$http_port"
echo "console: http://127.0.0.1:$http_port/console/"
if [ -s "$RUN/admin.txt" ]; then
  echo "administrator login (kept in .run/admin.txt): $(sed -n 's/^user: //p' "$RUN/admin.txt") / $(sed -n 's/^password: //p' "$RUN/admin.txt")"
else
  echo "administrator login: none (see the notes above)"
fi
# wait returns early (status > 128) when a trapped signal arrives; wait again until the server
# is gone, then collect its own exit status (bash keeps it for a later wait).
while kill -0 "$server_pid" 2>/dev/null; do
  wait "$server_pid" || true
done
status=0
wait "$server_pid" || status=$?
say "kem_server exited with status $status"
exit "$status"
