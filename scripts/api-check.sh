#!/usr/bin/env bash
# Checks docs/openapi.yaml with the tools API consumers use (a developer's check, not part of CI):
#   1. `redocly lint` with the recommended rules (redocly.yaml);
#   2. a Stoplight Prism validating proxy in front of a running kem_server, through which a set of
#      requests is sent (form, multipart and query parameters; the token as cookie, query
#      parameter and form field). Prism reports every request or reply that the description
#      does not allow; the script counts them and fails when there is any.
# The tools come from the npm registry into a temporary directory (or KEM_API_TOOLS, kept between
# runs); nothing is installed into the repository.
#
#   bash scripts/api-check.sh                        # lint only
#   bash scripts/api-check.sh http://127.0.0.1:8080  # lint, then the proxy in front of that server
#   bash scripts/api-check.sh --contract             # lint, then the whole contract test
#                                                    # (build/contract_test) through the proxy
#
# For the proxy run the server needs an administrator: KEM_ADMIN_USER / KEM_ADMIN_PASS, by default
# the account that scripts/run.sh created (.run/admin.txt).
set -euo pipefail

# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

cd "$ROOT"
TARGET=${1:-}
REDOCLY_VERSION=${REDOCLY_VERSION:-2}
PRISM_VERSION=${PRISM_VERSION:-5}
PROXY_PORT=${KEM_PRISM_PORT:-4010}

TOOLS=${KEM_API_TOOLS:-}
if [ -z "$TOOLS" ]; then
  TOOLS=$(mktemp -d /tmp/kem-api-tools.XXXXXX)
  trap 'rm -rf "$TOOLS"' EXIT
fi
if [ ! -x "$TOOLS/node_modules/.bin/redocly" ] || [ ! -x "$TOOLS/node_modules/.bin/prism" ]; then
  command -v npm >/dev/null || { warn "npm is needed (apt-get install npm)"; exit 1; }
  say "installing @redocly/cli@$REDOCLY_VERSION and @stoplight/prism-cli@$PRISM_VERSION into $TOOLS"
  (cd "$TOOLS" && npm init -y >/dev/null &&
    npm install --no-audit --no-fund --loglevel=error "@redocly/cli@$REDOCLY_VERSION" "@stoplight/prism-cli@$PRISM_VERSION" >/dev/null)
fi

say "redocly lint"
"$TOOLS/node_modules/.bin/redocly" lint --config redocly.yaml docs/openapi.yaml

[ -n "$TARGET" ] || exit 0

if [ "$TARGET" = --contract ]; then
  # The contract test starts its own server and puts Prism in front of it (KEM_PRISM); it needs
  # the build and the private MariaDB and Redis (scripts/services.sh start).
  [ -x build/contract_test ] || { warn "build/contract_test is not built"; exit 1; }
  [ -f .run/env ] || { warn "no .run/env; run scripts/services.sh start"; exit 1; }
  set -a
  # shellcheck source=/dev/null
  . .run/env
  set +a
  cd build
  KEM_PRISM="$TOOLS/node_modules/.bin/prism" TZ=Asia/Shanghai ./contract_test --gtest_filter='Contract.*'
  exit $?
fi

if [ -z "${KEM_ADMIN_USER:-}" ] && [ -f .run/admin.txt ]; then
  KEM_ADMIN_USER=$(sed -n 's/^user[^:=]*[:=] *//p' .run/admin.txt | head -1)
  KEM_ADMIN_PASS=$(sed -n 's/^pass[^:=]*[:=] *//p' .run/admin.txt | head -1)
fi
: "${KEM_ADMIN_USER:?set KEM_ADMIN_USER and KEM_ADMIN_PASS}" "${KEM_ADMIN_PASS:?}"

LOG="$TOOLS/prism.log"
say "prism proxy on 127.0.0.1:$PROXY_PORT in front of $TARGET"
"$TOOLS/node_modules/.bin/prism" proxy docs/openapi.yaml "$TARGET" --errors -h 127.0.0.1 -p "$PROXY_PORT" >"$LOG" 2>&1 &
PRISM_PID=$!
stop_prism() { kill "$PRISM_PID" 2>/dev/null || true; wait "$PRISM_PID" 2>/dev/null || true; }
trap 'stop_prism; [ -n "${KEM_API_TOOLS:-}" ] || rm -rf "$TOOLS"' EXIT
wait_until 60 1 grep -q "Prism is listening" "$LOG" || true
P="http://127.0.0.1:$PROXY_PORT"

sent=0
flagged=0
# One request through the proxy: prints the status and counts a flag when Prism refused the request
# (its own 4xx problem answer) or reported the reply as not described (sl-violations header).
send() {
  local out status head
  out=$(curl -s -D - -o "$TOOLS/body" "$@")
  status=$(printf '%s' "$out" | sed -n '1s/^HTTP[^ ]* \([0-9]*\).*/\1/p')
  head=$(printf '%s' "$out" | tr '[:upper:]' '[:lower:]')
  sent=$((sent + 1))
  if grep -q 'stoplight.io/prism/errors' "$TOOLS/body" || printf '%s' "$head" | grep -q '^sl-violations:'; then
    flagged=$((flagged + 1))
    echo "  FLAGGED $status: curl $*"
    printf '%s\n' "$out" | grep -i '^sl-violations:' | cut -c1-400 || true
    head -c 400 "$TOOLS/body"; echo
  fi
}
token_of() { sed -n 's/.*"Data": *"\([^"]*\)".*/\1/p' "$TOOLS/body"; }

send "$P/Login_Admin_verification" -d "kem_username=$KEM_ADMIN_USER" -d "kem_password=$KEM_ADMIN_PASS"
T=$(token_of)
send "$P/Login_verification" -F "kem_username=nobody" -F "kem_password=wrong"
send "$P/Device/List?User_tokey=$T&page=1&page_z=5"
send -X POST "$P/Device/List?User_tokey=$T&page=&page_z="
send "$P/Device/List" -b "User_tokey=$T" -d "T_sn=" -d "page=2"
send "$P/Device/List" -F "User_tokey=$T" -F "page_z=3"
send "$P/DeviceClass/List" -d "User_tokey=$T" -d "T_name="
send "$P/DeviceClass/Get" -b "User_tokey=$T" -d "Id=99999999"
send "$P/DeviceClass/Get?User_tokey=$T&Id=1"
send "$P/Task/List" -d "User_tokey=$T"
send "$P/UserTask/List" -d "User_tokey=$T"
send "$P/TaskData/Stats" -b "User_tokey=$T" -d "T_task_id=nope" -d "T_min=2" -d "T_max=8" -d "Interval=60"
send "$P/TaskData/Export_Data_PDF" -F "User_tokey=$T" -F "T_task_id=nope" -F "T_summary=1"
send "$P/User/List?User_tokey=bad"
send "$P/Template/List?T_class=&page=1"
send "$P/Template/List_html?page=1"
send "$P/VerifyTemplate/List" -d "T_name="
send "$P/VerifyTemplate/Map_List" -F "T_VerifyTemplate_id=nope"
send "$P/UpFileToken?T_suffix=png"
send "$P/healthz"
send "$P/readyz"
send "$P/openapi.yaml"
send -X POST "$P/metrics"

say "$sent requests through the proxy, $flagged flagged"
[ "$flagged" = 0 ]
