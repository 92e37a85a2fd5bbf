#!/usr/bin/env bash
# Installs the Debian packages of one set: what building and running kem_server needs, or that and
# what its tests need besides.
#
#   scripts/bootstrap.sh run    build and run: compiler, libraries, MariaDB, Redis, report fonts,
#                               the console's charting library (scripts/run.sh)
#   scripts/bootstrap.sh test   the run set and the test tools: GoogleTest, the Galera cluster,
#                               Redis sentinels, Chromium with its driver, PDF and schema checkers
#                               (scripts/test.sh; also the default without an argument)
#
# Idempotent: packages already present are not fetched again; the package index is refreshed once
# per run, and only when something is missing.
set -euo pipefail

# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

RUN_PACKAGES=(
  # build
  build-essential cmake pkg-config ca-certificates
  # libraries (cpp-httplib serves the local object store of scripts/run.sh)
  libcpp-httplib-dev libssl-dev libmariadb-dev libhiredis-dev nlohmann-json3-dev libspdlog-dev
  libinih-dev uuid-dev libsodium-dev libxlsxwriter-dev libfreetype-dev zlib1g-dev
  libcurl4-openssl-dev libmstch-dev prometheus-cpp-dev
  # Asio + Beast (Boost 1.74: libmstch-dev depends on libboost-dev, which conflicts with 1.81)
  libboost-dev
  # services the project starts itself on loopback
  mariadb-server mariadb-client redis-server redis-tools
  # report fonts (linked under static/fonts)
  fonts-arphic-gkai00mp fonts-arphic-gbsn00lp
  # the console's charting library, served under /console/lib/
  libjs-dygraphs
)

TEST_PACKAGES=(
  git libgtest-dev
  # the three-node Galera cluster of the multi-instance tests (scripts/galera.sh)
  galera-4 mariadb-backup socat
  # the Redis fail-over test's sentinels
  redis-sentinel
  # the tools the report tests read PDFs with
  poppler-utils
  # browser checks of the HTML views and the operator console
  chromium chromium-driver python3-selenium
  # misc tools used by scripts and tests
  curl procps python3 python3-yaml unzip
  # the contract test checks replies against docs/openapi.yaml with a JSON-Schema validator
  python3-jsonschema
)

set_name=${1:-test}
case "$set_name" in
  run) PACKAGES=("${RUN_PACKAGES[@]}") ;;
  test) PACKAGES=("${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  *) echo "usage: $0 [run|test]" >&2; exit 2 ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  say "installing the $set_name set: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
say "the $set_name set is present"
