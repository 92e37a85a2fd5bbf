#!/usr/bin/env bash
# Writes conf/app.conf for the private MariaDB and Redis of scripts/services.sh (read from
# .run/env) when the file is absent, and lays out the run-time directories kem_server expects
# under its working directory (the repository root): ofile/, logs/Mqtt/, static/fonts/.
#
#   scripts/write-conf.sh           write conf/app.conf only if it does not exist
#   scripts/write-conf.sh --force   write it anew (new object-store keys as well)
#
# KEM_HTTP_PORT (default 8080) sets HTTPPort, KEM_OSS_PORT (default 9400) the address of the local
# object store. An existing conf/app.conf is left alone; when its database or Redis settings no
# longer match .run/env a warning names the keys (never their values).
set -euo pipefail

# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

CONF="$ROOT/conf/app.conf"
ENV_FILE="$ROOT/.run/env"
HTTP_PORT=${KEM_HTTP_PORT:-8080}
OSS_PORT=${KEM_OSS_PORT:-9400}

force=0
case "${1:-}" in
  --force) force=1 ;;
  "") ;;
  *) echo "usage: $0 [--force]" >&2; exit 2 ;;
esac

[ -f "$ENV_FILE" ] || die "$ENV_FILE is missing: run scripts/services.sh start first"
# shellcheck source=/dev/null
source "$ENV_FILE"

mkdir -p "$ROOT/conf"
if [ "$force" = 1 ] || [ ! -f "$CONF" ]; then
  tmp="$CONF.tmp.$$"
  (umask 077; cat >"$tmp" <<EOF
# kem_server settings, written by scripts/write-conf.sh for the local set-up.
# Database and Redis: the private instances of scripts/services.sh.
# Qiniu_*: the local object store that scripts/run.sh starts.
appname = kem_server
HTTPPort = $HTTP_PORT

MysqlServer_UrlPort = $KEM_MYSQL_ADDR
MysqlServer_Database = $KEM_MYSQL_DATABASE
MysqlServer_Username = $KEM_MYSQL_USER
MysqlServer_Password = $KEM_MYSQL_PASSWORD
MysqlServer_MaxIdleConnections = 10
MysqlServer_MaxOpenConnections = 50

Redis_address = $KEM_REDIS_ADDR
Redis_password = $KEM_REDIS_PASSWORD
Redis_dbNum = 0

Qiniu_AccessKey = $(random_hex 20)
Qiniu_SecretKey = $(random_hex 20)
Qiniu_BUCKET = kem
Qiniu_UcHost = http://127.0.0.1:$OSS_PORT
EOF
  )
  mv -f "$tmp" "$CONF"
  say "wrote conf/app.conf (HTTPPort $HTTP_PORT)"
else
  stale=()
  [ "$(conf_value "$CONF" MysqlServer_UrlPort)" = "$KEM_MYSQL_ADDR" ] || stale+=(MysqlServer_UrlPort)
  [ "$(conf_value "$CONF" MysqlServer_Username)" = "$KEM_MYSQL_USER" ] || stale+=(MysqlServer_Username)
  [ "$(conf_value "$CONF" MysqlServer_Password)" = "$KEM_MYSQL_PASSWORD" ] || stale+=(MysqlServer_Password)
  [ "$(conf_value "$CONF" Redis_address)" = "$KEM_REDIS_ADDR" ] || stale+=(Redis_address)
  [ "$(conf_value "$CONF" Redis_password)" = "$KEM_REDIS_PASSWORD" ] || stale+=(Redis_password)
  if [ ${#stale[@]} -gt 0 ]; then
    say "warning: conf/app.conf differs from the running services in: ${stale[*]}"
    say "warning: edit it, or rewrite it with scripts/write-conf.sh --force"
  else
    say "conf/app.conf present, left as it is"
  fi
fi
chmod 600 "$CONF"

# Run-time directories; kem_server creates none of them but the log directory.
mkdir -p "$ROOT/ofile" "$ROOT/logs/Mqtt" "$ROOT/static/fonts"

# The PDF report loads two TrueType fonts by these names; free Chinese fonts of Debian stand in.
link_font() {
  local name=$1 target=$2
  if [ ! -f "$target" ]; then
    say "warning: $target is missing (install the font package with scripts/bootstrap.sh)"
    return 0
  fi
  ln -sfn "$target" "$ROOT/static/fonts/$name"
}
link_font "三极行楷简体-粗.ttf" /usr/share/fonts/truetype/arphic-gkai00mp/gkai00mp.ttf
link_font "MiSans-Medium.ttf" /usr/share/fonts/truetype/arphic-gbsn00lp/gbsn00lp.ttf
