#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing kem_server need.
# Idempotent: packages already present are not fetched again; the package index is
# refreshed once per run, and only when something is missing.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake pkg-config git ca-certificates
  # libraries
  libcpp-httplib-dev libssl-dev libmariadb-dev libhiredis-dev nlohmann-json3-dev libspdlog-dev
  libinih-dev uuid-dev libsodium-dev libxlsxwriter-dev libfreetype-dev zlib1g-dev
  libcurl4-openssl-dev libmstch-dev libgtest-dev prometheus-cpp-dev
  # Asio + Beast (Boost 1.74: libmstch-dev depends on libboost-dev, which conflicts with 1.81)
  libboost-dev
  # services the project starts itself on loopback
  mariadb-server mariadb-client redis-server redis-tools
  # the three-node Galera cluster of the multi-instance tests (scripts/galera.sh)
  galera-4 mariadb-backup socat
  # the Redis fail-over test's sentinels
  redis-sentinel
  # report fonts (linked under static/fonts) and the tools the report tests read PDFs with
  fonts-arphic-gkai00mp fonts-arphic-gbsn00lp poppler-utils
  # browser checks of the HTML views and the operator console
  chromium chromium-driver python3-selenium
  # the console's charting library, served under /console/lib/
  libjs-dygraphs
  # misc tools used by scripts and tests
  curl procps python3 python3-yaml unzip
  # the contract test checks replies against docs/openapi.yaml with a JSON-Schema validator
  python3-jsonschema
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "bootstrap: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
echo "bootstrap: all packages present"
