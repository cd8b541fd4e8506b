#!/usr/bin/env bash
# The extension under php-fpm behind nginx, on 127.0.0.1 (called by run.sh):
#
#   http.sh http|reload|load|starter BUILD_DIR
#
# http    the attacks of the test pages answer 403 with their verdict in the
#         log, an image upload and a benign page with twenty hooked calls
#         answer 200 with their bodies (region-dump rules)
# reload  while wrk sends benign requests, a new rule set is installed; within
#         velk.reload_interval + 1 s its rule refuses its attack and no benign
#         request failed; a broken set then leaves the workers with the rules
#         they had; thousands of reloads in one worker leave its memory where
#         it was
# load    thousands of mixed benign and attack requests (flat rules, opcache):
#         every attack refused, no benign request refused, no worker crash
# starter the compiler's starter rule set (rules/, compiled with velk_rules,
#         $VELK_PHP_RULES) on the same pages: attacks 403, benign pages 200
# inputs  request-aware rules (inputs/rules.yaml) in both forms: a command,
#         an unserialize, eval'd code and a written file shaped by the
#         request answer 403; the same pages fed with benign values, an
#         escapeshellarg-quoted command, the application's own serialized
#         data and a compiled template cache answer 200
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
test=$1
build=$(cd "$2" && pwd -P)
so=$build/ext/modules/velk.so
opts=$build/opts
# shellcheck source=rules.sh
. "$here/rules.sh"
# shellcheck source=server.sh
. "$here/server.sh"

work=$build/work-$test
rm -rf "$work"
mkdir -p "$work"
www=$work/www
velk_srv_pages "$www"
log=$work/velk.log
trap velk_srv_stop EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in fpm.log php-error.log nginx-error.log; do
    [ -s "$work/srv/$f" ] && { echo "--- $f" >&2; tail -20 "$work/srv/$f" >&2; }
  done
  exit 1
}

# expect STATUS PATH [curl args]: the request answers STATUS; prints the body.
expect() {
  local want=$1 path=$2
  shift 2
  local got
  got=$(velk_srv_get "$path" "$@")
  [ "${got%% *}" = "$want" ] || fail "$path: wanted $want, got $got"
  printf '%s' "${got#* }"
}

benign_body() { echo "lib hello0 hello1 hello2 hello3 hello4 world world world ok ok ok ab"; }

# No worker died (a crash shows as a child exiting on a signal).
no_crash() {
  if grep -E 'exited on signal|SIGSEGV|SIGABRT|core dumped' "${1:-$work/srv}/fpm.log"; then
    fail "a php-fpm worker crashed"
  fi
}

case $test in
  http)
    velk_php_install_rules region "$opts" "$www"
    velk_srv_start "$work/srv" "$www" "$so" velk.mode=block "velk.log=$log"
    [ "$(expect 200 /benign.php)" = "$(benign_body)" ] || fail "benign body"
    expect 403 /upload.php -F "f=@$www/shell.jpg" >/dev/null
    grep -q 'blocked rule 1001 (upload then include) recognizer 4 function include' "$log" ||
      fail "no verdict for the upload"
    [ "$(expect 200 '/upload.php?show=1' -F "f=@$www/pic.png")" = '<img src="uploads/pic.png">' ] ||
      fail "image page body"
    expect 403 /write.php >/dev/null
    grep -q 'blocked rule 1004 ' "$log" || fail "no verdict for the written file"
    expect 403 /decode.php >/dev/null
    grep -q 'blocked rule 1006 .*script .*/decode.php$' "$log" || fail "no verdict for decode/eval"
    # The refusal keeps its 403 under an application's own error handler.
    [ "$(expect 403 /handled.php)" = "internal error page" ] || fail "handled page body"
    # After the refusals every worker serves normally.
    for _ in 1 2 3 4 5 6 7 8; do
      [ "$(expect 200 /benign.php)" = "$(benign_body)" ] || fail "benign body after a refusal"
    done
    [ "$(grep -c 'velk: blocked' "$log")" = 4 ] || fail "wanted four verdicts: $(cat "$log")"
    no_crash
    ;;

  reload)
    velk_php_install_rules region "$opts" "$www"
    velk_srv_start "$work/srv" "$www" "$so" velk.mode=block "velk.log=$log" velk.reload_interval=1
    expect 200 /cmd.php >/dev/null
    wrk -t 2 -c 4 -d 6s "$VELK_SRV_URL/benign.php" >"$work/wrk.out" 2>&1 &
    wrk_pid=$!
    sleep 1.5
    velk_php_install_rules region "$opts" "$www" extra
    start=$(date +%s.%N)
    refused=0
    while :; do
      now=$(date +%s.%N)
      got=$(velk_srv_get /cmd.php)
      if [ "${got%% *}" = 403 ]; then
        refused=1
        break
      fi
      awk -v a="$start" -v b="$now" 'BEGIN { exit !(b - a > 2.0) }' && break
      sleep 0.05
    done
    took=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
    [ "$refused" = 1 ] || fail "the new rule did not refuse its attack within 2 s"
    wait "$wrk_pid"
    cat "$work/wrk.out"
    grep -q 'requests in' "$work/wrk.out" || fail "wrk did not run"
    if grep -Eq 'Non-2xx|Socket errors' "$work/wrk.out"; then fail "benign requests failed"; fi
    # Every worker has the new rules by now.
    sleep 1.1
    for _ in 1 2 3 4 5 6 7 8; do expect 403 /cmd.php >/dev/null; done
    grep -q 'blocked rule 1015 ' "$log" || fail "no verdict of the new rule"
    echo "new rule active after ${took}s"

    # A broken set replaces it: the workers keep the rules they have.
    head -c 8192 /dev/urandom >"$work/broken.rules"
    rm -f "$opts/.rulesdump"
    mv -f "$work/broken.rules" "$opts/.rules"
    sleep 1.2
    for _ in 1 2 3 4 5 6 7 8; do
      expect 403 /cmd.php >/dev/null
      [ "$(expect 200 /benign.php)" = "$(benign_body)" ] || fail "benign body under broken rules"
    done
    grep -q 'do not load; keeping the rules in use' "$log" || fail "the failed reload was not logged"
    velk_php_install_rules region "$opts" "$www" extra
    no_crash
    velk_srv_stop

    # Thousands of reloads in one worker: each request finds the rule files
    # changed (new modification times, the mapped copy every other time).
    VELK_SRV_WORKERS=1 velk_srv_start "$work/srv2" "$www" "$so" velk.mode=block \
      "velk.log=$work/velk2.log" velk.reload_interval=0
    # The page changes the files itself, so that one ab run drives the
    # reloads (a process per request would take minutes on a busy machine).
    cat >"$www/touch.php" <<EOF
<?php
// New modification times for the rule files: the next request reloads
// them (from the mapped copy every other time).
\$n = (int)@file_get_contents(__DIR__ . '/data/touch.n') + 1;
file_put_contents(__DIR__ . '/data/touch.n', (string)\$n);
\$t = $(date +%s) + \$n;
if (\$n % 2) touch('$opts/.rulesdump', \$t);
touch('$opts/.rules', \$t);
echo "ok\n";
EOF
    ab -q -n 200 -c 1 "$VELK_SRV_URL/touch.php" >"$work/ab-touch.out" 2>&1
    worker=$(velk_srv_workers)
    rss() { awk '/^VmRSS/ { print $2 }' "/proc/$worker/status"; }
    before=$(rss)
    ab -q -n 2000 -c 1 "$VELK_SRV_URL/touch.php" >"$work/ab-touch.out" 2>&1
    grep -Eq '^Complete requests: +2000$' "$work/ab-touch.out" || fail "reload requests incomplete"
    if grep -q '^Non-2xx' "$work/ab-touch.out"; then fail "reload requests failed"; fi
    after=$(rss)
    [ "$(velk_srv_workers)" = "$worker" ] || fail "the worker was replaced"
    expect 403 /decode.php >/dev/null
    reloads=$(grep -c 'rules reloaded' "$work/velk2.log")
    echo "worker RSS ${before} kB before, ${after} kB after 2000 more reloads ($reloads reloads logged)"
    ((reloads >= 2200)) || fail "only $reloads reloads"
    ((after - before < 2048)) || fail "worker memory grew by $((after - before)) kB"
    no_crash "$work/srv2"
    ;;

  starter)
    # The compiler's starter rule set, compiled from rules/ (region-dump
    # form), on the same pages.
    "${VELK_PHP_RULES:?}" compile "$here/../../rules" -o "$work/set" >/dev/null
    VELK_PHP_SET_region=$work/set velk_php_install_rules region "$opts" "$www"
    velk_srv_start "$work/srv" "$www" "$so" velk.mode=block "velk.log=$log"
    [ "$(expect 200 /benign.php)" = "$(benign_body)" ] || fail "benign body"
    [ "$(expect 200 '/upload.php?show=1' -F "f=@$www/pic.png")" = '<img src="uploads/pic.png">' ] ||
      fail "image page body"
    expect 403 /upload.php -F "f=@$www/shell.jpg" >/dev/null
    expect 403 /write.php >/dev/null
    expect 403 /decode.php >/dev/null
    [ "$(expect 403 /handled.php)" = "internal error page" ] || fail "handled page body"
    [ "$(expect 200 /benign.php)" = "$(benign_body)" ] || fail "benign body after the refusals"
    # The written file is refused at the write (1005) or at its include (1004).
    for want in 'rule 1001 \(upload then include\) .*/upload\.php$' \
      'rule 100[45] .*/write\.php$' 'rule 1006 \(decoded data then eval\) .*/decode\.php$'; do
      grep -Eq "velk: blocked $want" "$log" || fail "no verdict: $want"
    done
    [ "$(grep -c 'velk: blocked' "$log")" = 4 ] || fail "wanted four verdicts: $(cat "$log")"
    no_crash
    ;;

  inputs)
    cp -r "$here/inputs/www/." "$www/"
    printf 'O:8:"stdClass":1:{s:4:"lang";s:7:"english";}' >"$www/data/prefs.ser"
    gadget=$(printf 'O:8:"stdClass":1:{s:3:"cmd";s:2:"id";}' | base64 -w0)
    for form in region flat; do
      forms=dump
      [ "$form" = flat ] && forms=dump,flat
      rm -rf "$work/set"
      "${VELK_PHP_RULES:?}" compile "$here/inputs/rules.yaml" -o "$work/set" --forms "$forms" >/dev/null
      export "VELK_PHP_SET_$form=$work/set"
      velk_php_install_rules "$form" "$opts" "$www"
      : >"$log"
      velk_srv_start "$work/srv-$form" "$www" "$so" velk.mode=block "velk.log=$log"
      # Attacks: the request shapes the command, the object, the code.
      expect 403 /ping.php -G --data-urlencode 'host=x;id' >/dev/null
      expect 403 /json.php -H 'Content-Type: application/json' --data '{"job": {"name": "a;id"}}' >/dev/null
      expect 403 /cookie.php -b "prefs=$gadget" >/dev/null
      expect 403 /calc.php --data-urlencode "expr=system('id')" >/dev/null
      expect 403 /note.php --data-urlencode "note=<?php system('id'); ?>" >/dev/null
      # Their benign twins run.
      [ "$(expect 200 /ping.php -G --data-urlencode host=example.com)" = example.com ] || fail "$form: ping"
      [ "$(expect 200 /quoted.php -G --data-urlencode 'host=x;id')" = 'x;id' ] || fail "$form: quoted"
      [ "$(expect 200 /json.php -H 'Content-Type: application/json' --data '{"job": {"name": "report"}}')" = report ] ||
        fail "$form: json"
      [ "$(expect 200 /trusted.php -b lang=english)" = "english english" ] || fail "$form: trusted"
      [ "$(expect 200 /calc.php --data-urlencode expr=12345)" = 12345 ] || fail "$form: calc"
      got=$(expect 200 /render.php -G --data-urlencode 'name=<?php phpinfo(); ?>')
      [ "$got" = \
        'Hello &lt;?php phpinfo(); ?&gt;!' ] || fail "$form: render: $got"
      [ "$(expect 200 /note.php --data-urlencode 'note=buy milk')" = "Note: buy milk" ] || fail "$form: note"
      for want in 'rule 1901 .*/ping\.php$' 'rule 1901 .*/json\.php$' 'rule 1902 .*/cookie\.php$' \
        'rule 1903 .*/calc\.php$' 'rule 1904 .*/note\.php$'; do
        grep -Eq "velk: blocked $want" "$log" || fail "$form: no verdict: $want: $(cat "$log")"
      done
      [ "$(grep -c 'velk: blocked' "$log")" = 5 ] || fail "$form: wanted five verdicts: $(cat "$log")"
      no_crash "$work/srv-$form"
      velk_srv_stop
    done
    ;;

  load)
    # With opcache, as in production (its JIT turns itself off beside an
    # extension that sets a user opcode handler).
    velk_php_install_rules flat "$opts" "$www"
    velk_srv_start "$work/srv" "$www" "$so" velk.mode=block "velk.log=$log" \
      zend_extension=opcache.so opcache.enable=1
    boundary=velkboundary
    {
      printf -- '--%s\r\nContent-Disposition: form-data; name="f"; filename="shell.jpg"\r\n' "$boundary"
      printf 'Content-Type: image/jpeg\r\n\r\n<?php echo "pwned";\r\n--%s--\r\n' "$boundary"
    } >"$work/upload.body"
    ab -q -n 2000 -c 8 "$VELK_SRV_URL/benign.php" >"$work/ab-benign.out" 2>&1 &
    p1=$!
    ab -q -n 500 -c 2 "$VELK_SRV_URL/decode.php" >"$work/ab-decode.out" 2>&1 &
    p2=$!
    ab -q -n 500 -c 2 "$VELK_SRV_URL/write.php" >"$work/ab-write.out" 2>&1 &
    p3=$!
    ab -q -n 500 -c 2 -p "$work/upload.body" -T "multipart/form-data; boundary=$boundary" \
      "$VELK_SRV_URL/upload.php" >"$work/ab-upload.out" 2>&1 &
    p4=$!
    wait $p1 $p2 $p3 $p4
    field() { awk -F: -v k="$2" '$1 == k { gsub(/ /, "", $2); print $2 }' "$work/ab-$1.out"; }
    [ "$(field benign 'Complete requests')" = 2000 ] || fail "benign requests incomplete"
    [ "$(field benign 'Failed requests')" = 0 ] || fail "benign requests failed"
    [ -z "$(field benign 'Non-2xx responses')" ] || fail "benign requests refused"
    for a in decode write upload; do
      [ "$(field "$a" 'Complete requests')" = 500 ] || fail "$a requests incomplete"
      [ "$(field "$a" 'Non-2xx responses')" = 500 ] || fail "$a attacks not all refused"
    done
    for id in 1006 1004 1001; do
      [ "$(grep -c "blocked rule $id " "$log")" = 500 ] || fail "rule $id: not 500 verdicts"
    done
    [ "$(grep -c 'velk: blocked' "$log")" = 1500 ] || fail "unexpected verdicts"
    [ "$(expect 200 /benign.php)" = "$(benign_body)" ] || fail "benign body after the load"
    no_crash
    ;;
esac
echo "PASS $test"
