#!/usr/bin/env bash
# Runs every test of kem_server: installs the Debian packages, builds everything into build/,
# brings up the private MariaDB and Redis (scripts/services.sh) and the three-node Galera cluster
# (scripts/galera.sh, started while the build runs), then runs CTest with their settings in the
# environment (KEM_MYSQL_* / KEM_REDIS_* / KEM_GALERA_*; each test fixture creates and drops its
# own databases). Exits with CTest's status.
#
# Services that this script had to start are stopped again at the end; ones that were already
# running stay up. KEM_KEEP_SERVICES=1 keeps them up in every case.
# Extra arguments go to ctest, e.g. scripts/test.sh -R http
set -euo pipefail

# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

cd "$ROOT"
OSS_URL="http://127.0.0.1:${KEM_OSS_PORT:-9400}"

bash scripts/bootstrap.sh test

# The cluster takes a minute or more to form: it starts while the build runs.
mkdir -p .run
galera_started=0
if ! bash scripts/galera.sh status >/dev/null 2>&1; then
  galera_started=1
fi
bash scripts/galera.sh start >.run/galera-start.log 2>&1 &
galera_job=$!
# shellcheck disable=SC2317  # run by the EXIT trap
stop_galera() {
  if [ "$galera_started" = 1 ] && [ "${KEM_KEEP_SERVICES:-0}" != 1 ]; then
    bash scripts/galera.sh stop || true
  fi
}
trap 'wait "$galera_job" 2>/dev/null || true; stop_galera' EXIT

say "building into build/"
cmake -S . -B build -DOSS_QINIU_URL="$OSS_URL" >/dev/null
cmake --build build -j"$(nproc)"

started=0
if ! bash scripts/services.sh status >/dev/null 2>&1; then
  started=1
fi
# shellcheck disable=SC2317  # run by the EXIT trap
stop_services() {
  if [ "$started" = 1 ] && [ "${KEM_KEEP_SERVICES:-0}" != 1 ]; then
    bash scripts/services.sh stop || true
  fi
}
trap 'stop_services; wait "$galera_job" 2>/dev/null || true; stop_galera' EXIT
bash scripts/services.sh start

if ! wait "$galera_job"; then
  cat .run/galera-start.log >&2
  warn "the Galera cluster did not start"
  exit 1
fi
cat .run/galera-start.log

set -a
# shellcheck source=/dev/null
source .run/env
# shellcheck source=/dev/null
source .run/galera.env
set +a

status=0
(cd build && TZ=Asia/Shanghai ctest --output-on-failure -j2 "$@") || status=$?
if [ "$status" = 0 ]; then
  say "all tests passed"
else
  warn "ctest failed with status $status"
fi
exit "$status"
