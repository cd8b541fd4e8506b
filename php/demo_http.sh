#!/usr/bin/env bash
# Shows the extension at work over HTTP:
#
#   php/demo_http.sh VELK_SO [WORK_DIR]
#
# VELK_SO is a velk.so built (php/build.sh) for an options directory that
# holds installed rules. Starts php-fpm with it and nginx on 127.0.0.1 (a
# free port, everything under WORK_DIR, default a new temporary directory),
# sends a benign request and three attacks (a real multipart upload that is
# then included, a PHP file written then included, decoded data passed to
# eval), prints each answer's status with the verdict line the extension
# logged for it, and stops both servers.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
so=${1:?usage: php/demo_http.sh VELK_SO [WORK_DIR]}
work=${2:-$(mktemp -d /tmp/velk-demo-http.XXXXXX)}
mkdir -p "$work"
work=$(cd "$work" && pwd -P)
# shellcheck source=tests/server.sh
. "$here/tests/server.sh"
trap velk_srv_stop EXIT

www=$work/www
log=$work/velk.log
velk_srv_pages "$www"
: >"$log"
velk_srv_start "$work/srv" "$www" "$so" velk.mode=block "velk.log=$log" display_errors=0

step() { # TITLE PATH [curl args]
  local title=$1 path=$2
  shift 2
  local before got
  before=$(wc -l <"$log")
  got=$(velk_srv_get "$path" "$@")
  printf '%-44s HTTP %s\n' "$title" "${got%% *}"
  local verdict
  verdict=$(tail -n +"$((before + 1))" "$log" | grep 'velk: ' | head -1 || true)
  if [ -n "$verdict" ]; then
    printf '    %s\n' "$verdict"
  else
    printf '    (no verdict) body: %s\n' "$(printf '%s' "${got#* }" | head -c 100)"
  fi
}

echo "php-fpm with velk behind nginx at $VELK_SRV_URL"
step "benign page, twenty hooked calls" /benign.php
step "upload (curl -F) then include of the file" /upload.php -F "f=@$www/shell.jpg"
step "PHP file written then included" /write.php
step "decoded data passed to eval" /decode.php
