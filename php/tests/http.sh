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
# load    thousands of mixed benign and attack requests (flat rules, opcache
#         with its JIT):
#         every attack refused, no benign request refused, no worker crash
# operator what an operator reads: every line of the JSON log is one object
#         (checked with jq) with the request's facts, the client behind a
#         trusted proxy, the calling file and line and a MAC under the
#         install's key; the rate limit drops and counts; the pool's counter
#         file, written by every worker, reaches Prometheus through
#         `velk_rules metrics` and a real node_exporter; the text format
#         carries a timestamp and escapes what could break a line
# settings a .user.ini and a script cannot weaken the settings; a pool's
#         php_admin_value still sets them; invalid values are refused with a
#         warning and block stays; loaded per pool
#         (php_admin_value[extension]) the extension says loudly that it is
#         inactive, loaded by php.ini it protects
# shadow  a rule in mode log logs its verdicts while the others block, in
#         both forms
# faults  a same-size reinstall within one second is reloaded (by the
#         files' inodes); a request-start refusal does not stick to the
#         worker's later requests, on any worker; a function a reload hooks
#         is seen in code the JIT compiled before (function and tracing)
# bypass  the ways around the host (starter/bypass.inc) as pages, under the
#         starter set in either form: each variant 403 as its plain form,
#         each benign twin 200
# starter the compiler's starter rule set (rules/, compiled with velk_rules,
#         $VELK_PHP_RULES) on the same pages: attacks 403, benign pages 200
# inputs  request-aware rules (inputs/rules.yaml) in both forms: a command
#         (from a query, a JSON body, a nested array, an upload's name, a
#         header, a template injection's callback), an unserialize, eval'd code and a written file shaped by
#         the request answer 403; the same pages fed with benign values, an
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
# The starter rules read code under a temporary directory as a warning
# sign (and leave files written there alone, as compiled caches): a
# checkout that lies in one serves its pages from a directory of their own
# under /srv, as a server would.
case "$build/" in
  /tmp/* | /var/tmp/* | /dev/shm/*)
    mkdir -p /srv
    work=$(mktemp -d /srv/velk-http-XXXXXX)
    chmod 755 "$work"
    ;;
esac
rm -rf "$work"
mkdir -p "$work"
www=$work/www
velk_srv_pages "$www"
log=$work/velk.log
velk_http_done() {
  velk_srv_stop
  case "$work" in /srv/velk-http-*) rm -rf "$work" ;; esac
}
trap velk_http_done EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in fpm.log php-error.log nginx-error.log; do
    [ -s "$work/srv/$f" ] && { echo "--- $f" >&2; tail -20 "$work/srv/$f" >&2; }
  done
  exit 1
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
    grep -q 'blocked rule 1006 .*script [^ ]*/decode.php ' "$log" || fail "no verdict for decode/eval"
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
    # (In the live set's own directory: the generation "current" names when
    # the installer made one, else the root.)
    live=$opts
    [ -L "$opts/current" ] && live=$(readlink -f "$opts/current")
    head -c 8192 /dev/urandom >"$work/broken.rules"
    rm -f "$live/.rulesdump"
    mv -f "$work/broken.rules" "$live/.rules"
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

  operator)
    velk_php_install_rules region "$opts" "$www"
    key=$work/log.key
    head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$key"
    metrics=$work/www-pool.counters
    # What is live, as velk_status() tells it: the set loaded, its form and
    # signature, when, the reloads, and this process's verdicts by action
    # (one refused eval, as the command line runs it).
    status=$(php8.2 -n -d "extension=$so" -d "velk.log=$work/status.log" -r '
      try { eval(base64_decode("ZWNobyAxOw==")); } catch (Error $e) {}
      echo json_encode(velk_status());')
    for check in '.state == "active"' '.form == "region"' '.options_dir | endswith("/opts/")' \
      '.ruleset | length == 16' '.loaded_at | test("^[0-9]{4}-")' '.reloads == 0' \
      '.reload_errors == 0' '.last_reload_error == ""' '.hooked > 0' '.verdicts.blocked == 1' \
      '.verdicts.logged == 0' '.mode == "block"'; do
      jq -e "$check" <<<"$status" >/dev/null || fail "velk_status() fails $check: $status"
    done
    velk_srv_start "$work/srv" "$www" "$so" velk.mode=block "velk.log=$log" velk.log_format=json \
      "velk.log_key=$key" "velk.metrics_file=$metrics" velk.trusted_proxies=127.0.0.1/8 \
      velk.log_rate_limit=3
    [ "$(expect 200 /benign.php)" = "$(benign_body)" ] || fail "benign body"
    # The client claims an address of its own left of the proxy's entry:
    # only the hop the trusted proxy (nginx, on 127.0.0.1) saw is believed.
    for i in 1 2 3 4 5 6; do
      expect 403 "/decode.php?n=$i" -H 'X-Forwarded-For: 6.6.6.6, 203.0.113.9' >/dev/null
    done
    jq -ec . "$log" >/dev/null || fail "a line is not one JSON object: $(cat "$log")"
    jq -se 'map(select(.type == "notice" and .event == "started" and .form == "region" and
      (.ruleset | length == 16))) | length > 0' "$log" >/dev/null || fail "no start line: $(cat "$log")"
    v=$(jq -c 'select(.type == "verdict")' "$log" | head -1)
    for check in '.schema == 1' '.rule_id == 1006' '.action == "blocked"' '.method == "GET"' \
      '.uri == "/decode.php?n=1"' '.client == "203.0.113.9"' '.peer == "127.0.0.1"' \
      '.file | endswith("/decode.php")' '.line == 2' '.function == "eval"' \
      '.request_id | length > 0' '.host | startswith("127.0.0.1")' '.ruleset | length == 16' \
      '.time | test("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}[.][0-9]{3}Z$")' '.mac | length == 64' \
      '(has("arg") or has("excerpt")) | not'; do
      jq -e "$check" <<<"$v" >/dev/null || fail "verdict line fails $check: $v"
    done
    # Six refusals; each worker writes at most three lines of the rule a
    # minute, and the line after a drop would say how many it dropped.
    n=$(jq -c 'select(.type == "verdict")' "$log" | wc -l)
    ((n >= 3 && n <= 6)) || fail "$n verdict lines for six refusals"
    [ "$(jq -s '[.[] | select(.type == "verdict") | .request_id] | unique | length' "$log")" = "$n" ] ||
      fail "request ids repeat"
    # A rule on the include's argument names it: its slot, whole length and
    # first 160 bytes, escaped (the uploaded name is longer, with a quote,
    # a tab and a control byte; the flow-only rule above names none).
    name=$'it\'s a\tlong\x01name '"$(printf 'a%.0s' $(seq 200)).jpg"
    expect 403 /upload.php -F "f=@$www/shell.jpg;filename=$name" >/dev/null
    v=$(grep -F '"type":"verdict"' "$log" | grep -F '"rule_id":1001,' | head -1)
    [ -n "$v" ] || fail "no verdict line of the upload: $(cat "$log")"
    grep -qF "it's a\tlong\u0001name" <<<"$v" || fail "the excerpt is not escaped: $v"
    for check in '.function == "include" and .arg == 0' \
      '((.file | rtrimstr("upload.php")) + "uploads/" + $name) as $dest |
        .arg_len == ($dest | length) and .excerpt == ($dest | .[0:160])'; do
      jq -e --arg name "$name" "$check" <<<"$v" >/dev/null || fail "upload verdict fails $check: $v"
    done
    # The lines prove who wrote them: a line an application writes into the
    # same log with error_log() is not counted by the white-list proposer.
    printf '%s\n' '{"type":"verdict","rule_id":1006,"script":"/x.php","action":"logged"}' >>"$log"
    "${VELK_PHP_RULES:?}" whitelist-from-log "$log" --key "$key" --include-blocked >"$work/wl.yaml" \
      2>"$work/wl.err"
    grep -q "      - 1006  # $n times" "$work/wl.yaml" || fail "white-list: $(cat "$work/wl.yaml" "$work/wl.err")"
    grep -q "left out 1 unauthenticated" "$work/wl.err" || fail "forged line: $(cat "$work/wl.err")"
    # Every worker counted into the pool's one file, dropped lines too.
    prom=$work/textfile
    mkdir -p "$prom"
    "$VELK_PHP_RULES" metrics "$metrics" -o "$prom/velk.prom" || fail "metrics"
    port=$(velk_free_port)
    prometheus-node-exporter --web.listen-address="127.0.0.1:$port" --collector.disable-defaults \
      --collector.textfile --collector.textfile.directory="$prom" >"$work/node_exporter.log" 2>&1 &
    exporter=$!
    scrape=""
    for i in $(seq 50); do
      scrape=$(curl -s "http://127.0.0.1:$port/metrics" || true)
      [ -n "$scrape" ] && break
      sleep 0.1
    done
    kill "$exporter"
    wait "$exporter" 2>/dev/null || true
    grep -q '^velk_verdicts_total{action="blocked",pool="www-pool",rule="1006"} 6$' <<<"$scrape" ||
      fail "node_exporter did not serve the counts: $(grep velk <<<"$scrape")"
    grep -q "^velk_log_lines_dropped_total{pool=\"www-pool\"} $((6 - n))\$" <<<"$scrape" ||
      fail "dropped lines: $(grep velk <<<"$scrape")"
    grep -q 'node_textfile_scrape_error 0' <<<"$scrape" || fail "the textfile collector failed"
    velk_srv_stop
    # Syslog: in a mount namespace of its own with a private /dev, a
    # listener at /dev/log receives the refusal of a command-line run.
    if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
      php_bin=$(command -v php8.2 || command -v php)
      unshare -m bash -c '
        set -e
        mount --make-rprivate /
        mount -t tmpfs tmpfs /dev
        mknod -m 666 /dev/null c 1 3
        mknod -m 666 /dev/urandom c 1 9
        python3 -c "
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(\"/dev/log\")
s.settimeout(10)
open(sys.argv[1] + \".ready\", \"w\").close()
with open(sys.argv[1], \"wb\") as out:
    while True:
        try:
            d = s.recv(65536)
        except socket.timeout:
            break
        out.write(d + b\"\\n\")
        out.flush()
        if b\"verdict\" in d:
            break
" "$1" &
        for i in $(seq 100); do [ -e "$1.ready" ] && break; sleep 0.05; done
        "$2" -n -d "extension=$3" -d velk.syslog=local3 -d velk.log_format=json -d "velk.log=$4" \
          "$5" >/dev/null 2>&1 || true
        wait
      ' syslog "$work/syslog.out" "$php_bin" "$so" "$work/cli.log" "$www/decode.php"
      # <PRI> of local3 (19 * 8) and warning (4): 156.
      grep -q '^<156>.*velk\[[0-9]*\]: {"schema":1,.*"type":"verdict".*"rule_id":1006' "$work/syslog.out" ||
        fail "no verdict through syslog: $(cat "$work/syslog.out")"
    fi
    # The text format: a timestamp first; a quote or a line break in the URI
    # cannot end a field or start a line.
    : >"$log"
    velk_srv_start "$work/srv-text" "$www" "$so" velk.mode=block "velk.log=$log"
    expect 403 '/decode.php?a="q\' -g >/dev/null
    [ "$(grep -c "velk: blocked" "$log")" = 1 ] && [ "$(wc -l <"$log")" = 2 ] ||
      fail "text verdict spans lines: $(cat "$log")"
    grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\.[0-9]{3}Z velk: blocked rule 1006 .* uri "/decode\.php\?a=\\x22q\\x5c" ' \
      "$log" || fail "text verdict line: $(cat "$log")"
    no_crash "$work/srv-text"
    ;;

  settings)
    velk_php_install_rules region "$opts" "$www"
    mkdir -p "$www/weak"
    cp "$www/decode.php" "$www/weak/decode.php"
    cat >"$www/status.php" <<'EOF'
<?php
$s = velk_status();
$set = @ini_set('velk.mode', 'off');
printf("mode=%s active=%d ini=%s format=%s log=%s fold=%s ini_set=%s%s\n", $s['mode'],
       $s['active'], ini_get('velk.mode'), ini_get('velk.log_format'), ini_get('velk.log'),
       ini_get('velk.fold_limit'), var_export($set, true),
       isset($s['inactive']) ? ' inactive' : '');
ob_start();
(new ReflectionExtension('velk'))->info();
echo preg_match('/velk support.*inactive: loaded after PHP started/', strip_tags(ob_get_clean()))
  ? "info says inactive\n" : "info says active\n";
EOF
    cp "$www/status.php" "$www/weak/status.php"
    # What an attacker who can write into a web directory tries.
    printf 'velk.mode = off\nvelk.log = /dev/null\nvelk.log_format = json\nvelk.fold_limit = 1\n' \
      >"$www/weak/.user.ini"
    velk_srv_start "$work/srv" "$www" "$so" velk.mode=block "velk.log=$log"
    want="mode=block active=1 ini=block format=text log=$log fold=0 ini_set=false"
    for page in /status.php /weak/status.php; do
      [ "$(expect 200 "$page" | head -1)" = "$want" ] || fail "$page: $(velk_srv_get "$page")"
    done
    expect 403 /weak/decode.php >/dev/null
    grep -q 'velk: blocked rule 1006 .* script [^ ]*/weak/decode.php ' "$log" || fail "no text verdict in velk.log"
    velk_srv_stop

    # A pool's php_admin_value sets them (log mode).
    : >"$log"
    VELK_SRV_POOL='php_admin_value[velk.mode] = log' \
      velk_srv_start "$work/srv-log" "$www" "$so" velk.mode=block "velk.log=$log"
    [ "$(expect 200 /decode.php)" = "evaled" ] || fail "log mode set by the pool did not run the page"
    grep -q 'velk: logged rule 1006 ' "$log" || fail "no logged verdict in the pool's log mode"
    velk_srv_stop

    # Invalid values, at start and in a pool: refused with a warning that
    # names the setting and its values; block stays.
    : >"$log"
    VELK_SRV_POOL='php_admin_value[velk.log_format] = jsn' \
      velk_srv_start "$work/srv-bad" "$www" "$so" velk.mode=blok velk.reload_interval=-3 \
      "velk.log=$log"
    want="mode=block active=1 ini=block format=text log=$log fold=0 ini_set=false"
    [ "$(expect 200 /status.php | head -1)" = "$want" ] ||
      fail "invalid values: $(velk_srv_get /status.php)"
    expect 403 /decode.php >/dev/null
    for w in 'velk.mode=blok is invalid (allowed: block, log, off)' \
      'velk.reload_interval=-3 is invalid (allowed: a whole number, 0 or more)' \
      'velk.log_format=jsn is invalid (allowed: text, json)'; do
      grep -sqF "$w" "$work/srv-bad/"{php-error.log,fpm.out,fpm.log} || fail "no warning: $w"
    done
    velk_srv_stop

    # Loaded per pool: PHP has started when php-fpm loads it into each
    # worker. It says so at start, in velk_status() and in its info.
    VELK_SRV_POOL="php_admin_value[extension] = $so" velk_srv_start "$work/srv-pool" "$www" ""
    got=$(expect 200 /status.php)
    [ "$got" = "mode=block active=0 ini=block format=text log= fold=0 ini_set=false inactive
info says inactive" ] || fail "per-pool status: $got"
    grep -q 'velk: inactive: loaded after PHP started' "$work/srv-pool/php-error.log" ||
      fail "no startup line for the per-pool load"
    no_crash "$work/srv-pool"
    velk_srv_stop
    ;;

  shadow)
    # A rule in mode log only logs while the others block, in both forms.
    for form in region flat; do
      "${VELK_PHP_RULES:?}" compile "$here/shadow.yaml" \
        -o "$work/set-$form" --forms "$([ $form = flat ] && echo dump,flat || echo dump)" >/dev/null
      VELK_PHP_SET_region=$work/set-region VELK_PHP_SET_flat=$work/set-flat \
        velk_php_install_rules "$form" "$opts" "$www"
      : >"$log"
      velk_srv_start "$work/srv-$form" "$www" "$so" velk.mode=block "velk.log=$log" velk.log_format=json
      expect 200 /decode.php >/dev/null
      expect 403 /upload.php -F "f=@$www/shell.jpg" >/dev/null
      jq -se 'map(select(.type == "verdict")) | length == 2 and
        (map(select(.rule_id == 1006 and .action == "logged" and .rule_mode == "shadow")) | length == 1) and
        (map(select(.rule_id == 1001 and .action == "blocked" and (has("rule_mode") | not))) | length == 1)' \
        "$log" >/dev/null || fail "$form: shadow verdicts: $(cat "$log")"
      jq -se "map(select(.event == \"started\")) | .[0].form == \"$form\"" "$log" >/dev/null ||
        fail "$form: not the $form form: $(cat "$log")"
      no_crash "$work/srv-$form"
      velk_srv_stop
    done
    ;;

  faults)
    # Two rule sets of the same size installed within one second (the
    # installer's times are whole seconds): only the files' inodes tell
    # them apart, and the second must be picked up.
    for p in refusea refuseb refused; do
      printf '<?php echo getmypid(); try { system("true"); echo " ran"; } catch (Error $e) { echo " stopped"; }\n' \
        >"$www/$p.php"
    done
    velk_srv_start "$work/srv" "$www" "$so" velk.mode=block "velk.log=$log" velk.reload_interval=0
    picked=0
    for _ in 1 2 3 4 5; do
      VELK_PHP_REFUSED=refusea velk_php_install_rules region "$opts" "$www"
      s1=$(stat -c '%s %Y' "$opts/.rules")
      expect 403 /refusea.php >/dev/null
      VELK_PHP_REFUSED=refuseb velk_php_install_rules region "$opts" "$www"
      s2=$(stat -c '%s %Y' "$opts/.rules")
      # Only a round where both sets have the same size and time counts.
      [ "$s1" = "$s2" ] || continue
      picked=1
      for _ in 1 2 3 4 5 6 7 8; do
        expect 403 /refuseb.php >/dev/null
        expect 200 /refusea.php >/dev/null
      done
      break
    done
    [ "$picked" = 1 ] || fail "no two installs of equal size within one second"

    # A request-start refusal ends with its request: after every worker
    # refused a request, each serves a benign page.
    velk_php_install_rules region "$opts" "$www"
    sleep 0.1
    workers=$(velk_srv_workers | sort | tr '\n' ' ')
    refused_by="" served_by=""
    # Eight requests, four at a time; one line "PID STATUS" each, written
    # at once so that the lines of parallel requests do not mix.
    burst() {
      seq 8 | xargs -P 4 -I{} sh -c 'r=$(curl -s -w " %{http_code}" "$0"); echo "$r"' "$VELK_SRV_URL$1"
    }
    for _ in $(seq 30); do
      out=$(burst /refused.php)
      grep -qv ' 403$' <<<"$out" && fail "a refused script was served: $out"
      refused_by=$(printf '%s\n' $refused_by $(awk '{ print $1 }' <<<"$out") | sort -u | tr '\n' ' ')
      out=$(burst /refusea.php)
      grep -qv ' ran 200$' <<<"$out" && fail "a benign page was refused after a refusal: $out"
      served_by=$(printf '%s\n' $served_by $(awk '{ print $1 }' <<<"$out") | sort -u | tr '\n' ' ')
      [ "$refused_by" = "$workers" ] && [ "$served_by" = "$workers" ] && break
    done
    [ "$refused_by" = "$workers" ] || fail "not every worker refused ($refused_by of $workers)"
    [ "$served_by" = "$workers" ] || fail "not every worker served ($served_by of $workers)"
    no_crash
    velk_srv_stop

    # A reload that hooks a function more is seen in code the JIT compiled
    # before it: the starter set does not name ctype_digit, the tests' set
    # does.
    cat >"$www/hot.php" <<'EOF'
<?php
function hot() { $s = 0; for ($i = 0; $i < 50; $i++) $s += ctype_digit("1") ? 1 : 0; return $s; }
for ($j = 0; $j < 20; $j++) hot();
echo substr_count(velk_status()["flow"], "c") > 0 ? "seen" : "unseen";
EOF
    "${VELK_PHP_RULES:?}" compile "$here/../../rules" -o "$work/starter" >/dev/null
    VELK_PHP_SET_region=$work/starter velk_php_install_rules region "$opts" "$www"
    for jit in function tracing; do
      VELK_SRV_WORKERS=1 velk_srv_start "$work/srv-jit-$jit" "$www" "$so" velk.mode=block \
        "velk.log=$log" velk.reload_interval=0 extension=ctype.so zend_extension=opcache.so \
        opcache.enable=1 opcache.jit=$jit opcache.jit_buffer_size=16M opcache.jit_hot_loop=1 \
        opcache.jit_hot_func=1
      VELK_PHP_SET_region=$work/starter velk_php_install_rules region "$opts" "$www"
      for _ in 1 2 3; do [ "$(expect 200 /hot.php)" = unseen ] || fail "$jit: ctype_digit hooked early"; done
      velk_php_install_rules region "$opts" "$www"
      sleep 1.1
      # The reload resets opcache; the reset takes effect at a request
      # start, which on a loaded machine may be the one after the reload's.
      seen=""
      for _ in 1 2 3 4 5; do
        seen=$(expect 200 /hot.php)
        [ "$seen" = seen ] && break
        sleep 0.5
      done
      [ "$seen" = seen ] || fail "$jit JIT: the function hooked by the reload is unseen"
      no_crash "$work/srv-jit-$jit"
      velk_srv_stop
    done
    ;;

  bypass)
    # The table of ways around the host (starter/bypass.inc), each case a
    # page, under the starter set compiled in either form.
    b=$www/bypass
    mkdir -p "$b/a/b/c/d"
    printf '<?php echo "lib ";\n' >"$b/lib.php"
    printf '<?php echo velk_status()["form"];\n' >"$b/form.php"
    php -n -r '
      require $argv[1];
      foreach (bypass_cases() as $i => [$id, $title, $code]) {
          file_put_contents("$argv[2]/case$i.php", "<?php\n\$d = __DIR__;\n" . bypass_prelude() . "\n$code\n");
          echo "$i\t$id\t$title\n";
      }
      file_put_contents("$argv[2]/input.php", "<?php\n\$d = __DIR__;\n" . bypass_prelude()
          . "\ncall(fn() => file_put_contents(\"\$d/shell.php\", fopen(\"php://input\", \"r\")));\n");
      file_put_contents("$argv[2]/form_array.php", "<?php\n\$d = __DIR__;\n" . bypass_prelude()
          . "\ncall(fn() => file_put_contents(\"\$d/shell.php\", \$_POST[\"d\"]));\n");
      ' "$here/starter/bypass.inc" "$b" >"$work/cases.tsv"
    "${VELK_PHP_RULES:?}" compile "$here/../../rules" -o "$work/set" --forms dump,flat >/dev/null
    mkdir -p "$work/set-region"
    cp -r "$work/set/." "$work/set-region/"
    rm -f "$work/set-region/.rules.v2"
    for form in region flat; do
      set_dir=$work/set
      [ "$form" = region ] && set_dir=$work/set-region
      printf -v "VELK_PHP_SET_$form" %s "$set_dir"
      velk_php_install_rules "$form" "$opts" "$www"
      : >"$log"
      velk_srv_start "$work/srv-$form" "$www" "$so" velk.mode=block "velk.log=$log"
      [ "$(expect 200 /bypass/form.php)" = "$form" ] || fail "the workers did not load the $form form"
      bad=0
      while IFS=$'\t' read -r i id title; do
        rm -f "$b/shell.php"
        got=$(velk_srv_get "/bypass/case$i.php")
        if [ "$id" = 0 ]; then want="200 ran"; else want="403 stopped by $id"; fi
        if [ "$got" != "$want" ]; then
          echo "$form: $title: wanted '$want', got '$got'" >&2
          bad=1
        fi
        if [ "$id" != 0 ] && [ -s "$b/shell.php" ]; then
          echo "$form: $title: shell.php was written" >&2
          bad=1
        fi
      done <"$work/cases.tsv"
      # The request body as the data, through php://input (a stream).
      [ "$(velk_srv_get /bypass/input.php --data-binary '<?php echo 1;')" = "403 stopped by 1005" ] ||
        { echo "$form: data from php://input not refused" >&2; bad=1; }
      [ ! -s "$b/shell.php" ] || fail "$form: shell.php was written from php://input"
      # The data as a form array: d[]=<?php &d[]=...
      [ "$(velk_srv_get /bypass/form_array.php --data-urlencode 'd[]=<?php ' --data-urlencode 'd[]=echo 1;')" = \
        "403 stopped by 1005" ] || { echo "$form: a form array of code not refused" >&2; bad=1; }
      [ ! -s "$b/shell.php" ] || fail "$form: shell.php was written from a form array"
      [ "$(velk_srv_get /bypass/form_array.php --data-urlencode 'd[]=<p>' --data-urlencode 'd[]=hi')" = \
        "200 ran" ] || { echo "$form: a form array of text refused" >&2; bad=1; }
      rm -f "$b/shell.php"
      [ "$(velk_srv_get /bypass/input.php --data-binary 'hello')" = "200 ran" ] ||
        { echo "$form: text from php://input refused" >&2; bad=1; }
      rm -f "$b/shell.php"
      [ "$bad" = 0 ] || fail "$form: bypasses above"
      no_crash "$work/srv-$form"
      velk_srv_stop
      echo "$form: $(wc -l <"$work/cases.tsv") cases as expected"
    done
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
    # write.php writes PHP code into its data directory, a place no
    # framework compiles code into, and includes it: refused at the write
    # (compiled-code places such as cache directories are left alone; the
    # corpus's template caches show that).
    expect 403 /write.php >/dev/null
    expect 403 /decode.php >/dev/null
    [ "$(expect 403 /handled.php)" = "internal error page" ] || fail "handled page body"
    [ "$(expect 200 /benign.php)" = "$(benign_body)" ] || fail "benign body after the refusals"
    for want in 'rule 1001 \(upload then include\) .* script [^ ]*/upload\.php ' \
      'rule 1005 .* script [^ ]*/write\.php ' \
      'rule 1006 \(decoded data then eval\) .* script [^ ]*/decode\.php '; do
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
      expect 403 /nested.php -G --data-urlencode 'a[b][]=x;id' >/dev/null
      printf 'x' >"$work/up.txt"
      expect 403 /nested.php -F "f=@$work/up.txt;filename=\"x;id.txt\"" >/dev/null
      expect 403 /nested.php -H 'X-Label: x|id' >/dev/null
      expect 403 /tpl.php -G --data-urlencode "t={{ system('whoami') }}" >/dev/null
      [ "$(expect 200 /tpl.php)" = "Hello WORLD" ] || fail "$form: template"
      [ "$(expect 200 /nested.php -G --data-urlencode 'a[b][]=plain')" = plain ] || fail "$form: nested"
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
      for want in 'rule 1901 .* script [^ ]*/ping\.php ' 'rule 1901 .* script [^ ]*/json\.php ' \
        'rule 1902 .* script [^ ]*/cookie\.php ' 'rule 1903 .* script [^ ]*/calc\.php ' \
        'rule 1904 .* script [^ ]*/note\.php ' 'rule 1901 .* script [^ ]*/nested\.php ' \
        'rule 1901 .* script [^ ]*/tpl\.php '; do
        grep -Eq "velk: blocked $want" "$log" || fail "$form: no verdict: $want: $(cat "$log")"
      done
      [ "$(grep -c 'velk: blocked' "$log")" = 9 ] || fail "$form: wanted nine verdicts: $(cat "$log")"
      no_crash "$work/srv-$form"
      velk_srv_stop
    done
    ;;

  load)
    # With opcache and its tracing JIT, as in production.
    velk_php_install_rules flat "$opts" "$www"
    velk_srv_start "$work/srv" "$www" "$so" velk.mode=block "velk.log=$log" \
      zend_extension=opcache.so opcache.enable=1 opcache.jit=tracing opcache.jit_buffer_size=32M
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
    # The JIT stayed on beside the extension in every worker that answers.
    printf '<?php $j = opcache_get_status(false)["jit"] ?? []; echo ($j["on"] ?? false) ? "on" : "off";\n' \
      >"$www/jit.php"
    for _ in 1 2 3 4; do [ "$(expect 200 /jit.php)" = on ] || fail "the JIT is off"; done
    [ "$(expect 200 /benign.php)" = "$(benign_body)" ] || fail "benign body after the load"
    no_crash
    ;;
esac
echo "PASS $test"
