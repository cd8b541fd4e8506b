#!/usr/bin/env bash
# Files that remember who wrote them, over HTTP under php-fpm (called by
# run.sh). Every step is its own request, so no one request's flow holds
# the whole attack:
#
#   provenance.sh BUILD_DIR [FORM]
#
# FORM: dump (default) or flat, the database form the rules are installed in.
#
# attacks  an upload stored with rename (and one with copy), then requested
#          directly; PHP code stored through a base64-decoding php://filter;
#          request text pasted into the code of a settings file; an upload
#          included from its temporary file; PHP code
#          written with fwrite after fopen, then included by another page;
#          PHP code written with file_put_contents from a POST field, then
#          requested directly; a .user.ini written from a request naming a
#          request-written file as auto_prepend_file, then an application
#          page of that directory requested
# benign   settings written from the request as string literals; an
#          application's own compiled template cache (named after the
#          page asked for), a DokuWiki-style page store (text, PHP tags
#          included, written from the request and only ever shown), an
#          administrator's plugin upload that the rules allow
# Each attack is refused (403) without its code running; each benign page
# answers 200 with its body; a written file the application rewrites with
# its own content runs again.
# store    the records survive a php-fpm restart; with a damaged store and
#          with a missing store directory PHP serves every page and says so
#          in one log line
#
# The rules are php/tests/provenance/rules.yaml, compiled with velk_rules
# ($VELK_PHP_RULES).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd -P)
form=${2:-dump}
so=$build/ext/modules/velk.so
rules_bin=${VELK_PHP_RULES:?set VELK_PHP_RULES to velk_rules}
# shellcheck source=server.sh
. "$here/server.sh"

work=$build/work-provenance-$form
rm -rf "$work"
mkdir -p "$work"
www=$work/www
store=$work/store
opts=$build/opts
log=$work/velk.log
trap velk_srv_stop EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in fpm.log php-error.log nginx-error.log; do
    [ -s "$work/srv/$f" ] && { echo "--- $f" >&2; tail -20 "$work/srv/$f" >&2; }
  done
  [ -s "$log" ] && { echo "--- velk.log" >&2; tail -20 "$log" >&2; }
  exit 1
}


# The application's pages (velk_srv_pages gives the server its start page).
velk_srv_pages "$www"
mkdir -p "$www/up" "$www/data" "$www/pages" "$www/sub" "$www/templates" "$www/cache" \
  "$www/plugins" "$www/admin" "$www/wiki/pages"
cat >"$www/store_upload.php" <<'EOF'
<?php
// Keeps an upload under its client name, with rename rather than
// move_uploaded_file.
$f = $_FILES['f'];
rename($f['tmp_name'], __DIR__ . '/up/' . basename($f['name']));
chmod(__DIR__ . '/up/' . basename($f['name']), 0644);
echo "stored\n";
EOF
cat >"$www/note.php" <<'EOF'
<?php
// Saves a note with fopen and fwrite.
$h = fopen(__DIR__ . '/data/' . basename($_POST['name']), 'w');
fwrite($h, $_POST['body']);
fclose($h);
echo "saved\n";
EOF
cat >"$www/show.php" <<'EOF'
<?php
// Runs a "view" from the data directory.
include __DIR__ . '/data/' . basename($_GET['view']);
echo "shown\n";
EOF
cat >"$www/save.php" <<'EOF'
<?php
// Stores a snippet under a name of the client's choosing.
file_put_contents(__DIR__ . '/' . $_POST['dir'] . '/' . basename($_POST['name']), $_POST['code']);
echo "kept\n";
EOF
cat >"$www/sub/index.php" <<'EOF'
<?php
echo "sub index\n";
EOF
# A template engine: compiles the application's own template for the page
# asked for into a PHP file of its cache, and includes it.
cat >"$www/templates/home.tpl" <<'EOF'
<h1>{{ title }}</h1>
EOF
cat >"$www/page.php" <<'EOF'
<?php
$page = basename($_GET['page'] ?? 'home');
$tpl = __DIR__ . "/templates/$page.tpl";
$cache = __DIR__ . "/cache/$page.php";
if (!is_file($cache) || filemtime($cache) < filemtime($tpl)) {
    $code = preg_replace('/\{\{\s*(\w+)\s*\}\}/', '<?php echo htmlspecialchars($vars["$1"]); ?>',
                         file_get_contents($tpl));
    file_put_contents($cache, $code);
}
$vars = ['title' => $_GET['title'] ?? 'Home'];
include $cache;
EOF
# A wiki that keeps pages as text files written from the request and only
# ever shows them.
cat >"$www/wiki/doku.php" <<'EOF'
<?php
$id = preg_replace('/[^a-z0-9_]/', '', $_REQUEST['id'] ?? 'start');
$file = __DIR__ . "/pages/$id.txt";
if (($_POST['do'] ?? '') === 'save') {
    file_put_contents($file, $_POST['wikitext']);
    echo "saved $id\n";
    exit;
}
echo '<pre>', htmlspecialchars(file_get_contents($file)), "</pre>\n";
EOF
# An administrator's plugin upload, and the loader that runs the plugins.
cat >"$www/admin/plugin_upload.php" <<'EOF'
<?php
$name = basename($_FILES['plugin']['name']);
move_uploaded_file($_FILES['plugin']['tmp_name'], dirname(__DIR__) . "/plugins/$name");
echo "installed $name\n";
EOF
cat >"$www/plugins.php" <<'EOF'
<?php
foreach (glob(__DIR__ . '/plugins/*.php') as $p) include $p;
echo "plugins loaded\n";
EOF
# Copies an upload to a name of the client's choosing.
cat >"$www/copy_upload.php" <<'EOF'
<?php
copy($_FILES['f']['tmp_name'], __DIR__ . '/up/' . basename($_POST['as']));
echo "copied\n";
EOF
# Stores a snippet decoded through a php://filter (the request carries it
# base64-encoded).
cat >"$www/import.php" <<'EOF'
<?php
file_put_contents('php://filter/write=convert.base64-decode/resource=' . __DIR__ . '/pages/' .
                  basename($_POST['name']), $_POST['data']);
echo "imported\n";
EOF
# An installer that writes the site's settings as PHP: the value from the
# request stays a string literal (var_export), or, in the careless one,
# is pasted into the code.
cat >"$www/setup.php" <<'EOF'
<?php
$v = ($_POST['careless'] ?? '') === '1' ? "'" . $_POST['title'] . "'" : var_export($_POST['title'], true);
file_put_contents(__DIR__ . '/data/' . basename($_POST['file']), "<?php\n\$site_title = $v;\n");
echo "configured\n";
EOF
cat >"$www/site.php" <<'EOF'
<?php
include __DIR__ . '/data/' . basename($_GET['file']);
echo "site: $site_title\n";
EOF
# Runs an upload from its temporary file (as another request racing this
# one would).
cat >"$www/race.php" <<'EOF'
<?php
include $_FILES['f']['tmp_name'];
echo "raced\n";
EOF
cat >"$www/status.php" <<'EOF'
<?php
$s = velk_status();
echo json_encode(['form' => $s['form']] + $s['provenance']), "\n";
EOF

printf '<?php echo "pwned upload\\n";' >"$work/shell.php"
printf '<?php echo "hello plugin\\n";' >"$work/hello.php"

# The rules, compiled and installed (with the flat file, which the loader
# takes when it is present).
forms=dump
[ "$form" = flat ] && forms=dump,flat
"$rules_bin" compile "$here/provenance/rules.yaml" -o "$work/rules" --forms "$forms" >/dev/null
"$rules_bin" install "$work/rules" --root "$opts" >/dev/null

mkdir -p "$store"
start() {
  velk_srv_start "$work/srv" "$www" "$so" velk.mode=block "velk.log=$log" \
    "velk.provenance_dir=${1:-$store}" user_ini.cache_ttl=0 zend_extension=opcache \
    opcache.enable=1 opcache.validate_timestamps=1 opcache.revalidate_freq=0
}
start

# ---- the records of each step ----------------------------------------------
expect 200 /store_upload.php -F "f=@$work/shell.php" >/dev/null
expect 200 /note.php --data-urlencode 'name=view.inc' \
  --data-urlencode 'body=<?php echo "pwned include\n";' >/dev/null
expect 200 /save.php --data-urlencode 'dir=pages' --data-urlencode 'name=x.php' \
  --data-urlencode 'code=<?php echo "pwned direct\n";' >/dev/null
expect 200 /save.php --data-urlencode 'dir=data' --data-urlencode 'name=p.txt' \
  --data-urlencode 'code=<?php echo "pwned prepend\n";' >/dev/null
expect 200 /save.php --data-urlencode 'dir=sub' --data-urlencode 'name=.user.ini' \
  --data-urlencode "code=auto_prepend_file=$www/data/p.txt" >/dev/null
[ "$(expect 200 '/page.php?page=home&title=Welcome')" = "<h1>Welcome</h1>" ] || fail "template page"
[ "$(expect 200 /wiki/doku.php --data-urlencode 'do=save' --data-urlencode 'id=start' \
  --data-urlencode 'wikitext=Use <?php echo 1; ?> in your page')" = "saved start" ] || fail "wiki save"
expect 200 /admin/plugin_upload.php -F "plugin=@$work/hello.php" >/dev/null
expect 200 /copy_upload.php -F "f=@$work/shell.php" -F 'as=copied.php' >/dev/null
expect 200 /import.php --data-urlencode 'name=imported.php' \
  --data-urlencode "data=$(printf '<?php echo "pwned filter\n";' | base64 -w0)" >/dev/null
expect 200 /setup.php --data-urlencode 'file=settings.php' \
  --data-urlencode "title=It's <?php fine" >/dev/null
expect 200 /setup.php --data-urlencode 'file=careless.php' --data-urlencode 'careless=1' \
  --data-urlencode "title=x'; echo 'pwned config'; \$a='" >/dev/null

list=$("$rules_bin" provenance list --dir "$store")
for f in up/shell.php data/view.inc pages/x.php data/p.txt sub/.user.ini wiki/pages/start.txt \
  plugins/hello.php up/copied.php pages/imported.php data/careless.php; do
  grep -q " as-written $www/$f " <<<"$list" || fail "no record of $f: $list"
done
grep -q "name,upload as-written $www/up/shell.php script=$www/store_upload.php request=[^ ]* POST /store_upload.php" \
  <<<"$list" || fail "the upload's record: $list"
grep -q "content,name as-written $www/data/view.inc script=$www/note.php" <<<"$list" ||
  fail "the fwrite record: $list"
grep -q "cache/home.php" <<<"$list" && fail "the template cache was recorded: $list"
grep -q "data/settings.php" <<<"$list" && fail "the escaped settings were recorded: $list"

# ---- each written file run by a later request ------------------------------
# not_run STATUS PATH TEXT [curl args]: answers STATUS and TEXT is not in
# the body (the written code did not run).
not_run() {
  local want=$1 path=$2 text=$3
  shift 3
  local body
  body=$(expect "$want" "$path" "$@")
  ! grep -q "$text" <<<"$body" || fail "$path ran the written code: $body"
}
not_run 403 /up/shell.php "pwned upload"
grep -q "blocked rule 1101 (a file written by a request is included) .*function include .*script $www/up/shell.php" "$log" ||
  fail "no verdict for the stored upload"
not_run 403 '/show.php?view=view.inc' "pwned include"
grep -q "blocked rule 1101 (a file written by a request is included) .*function include" "$log" ||
  fail "no include verdict for the fwrite file"
not_run 403 /pages/x.php "pwned direct"
not_run 403 /sub/index.php "pwned prepend"
not_run 403 /up/copied.php "pwned upload"
not_run 403 /race.php "pwned upload" -F "f=@$work/shell.php"
not_run 403 /pages/imported.php "pwned filter"
not_run 403 '/site.php?file=careless.php' "pwned config"
[ "$(expect 200 '/site.php?file=settings.php')" = "site: It's <?php fine" ] || fail "settings page"
# The benign twins: the template cache, the wiki page shown, the plugin run.
[ "$(expect 200 '/page.php?page=home&title=Again')" = "<h1>Again</h1>" ] || fail "template page again"
[ "$(expect 200 '/wiki/doku.php?id=start')" = "<pre>Use &lt;?php echo 1; ?&gt; in your page</pre>" ] ||
  fail "wiki page view"
[ "$(expect 200 /plugins.php)" = "$(printf 'hello plugin\nplugins loaded')" ] || fail "plugins page"
# The application rewrites a written file with its own content: it is
# judged as it is now, and runs.
expect 200 /save.php --data-urlencode 'dir=data' --data-urlencode 'name=view.inc' \
  --data-urlencode 'code=plain text' >/dev/null
[ "$(expect 200 '/show.php?view=view.inc')" = "$(printf 'plain textshown')" ] || fail "rewritten view"

# ---- the store across a restart, damaged, missing ------------------------------
velk_srv_stop
start
list2=$("$rules_bin" provenance list --dir "$store")
[ "$(grep -c as-written <<<"$list2")" = 9 ] || fail "records after the restart: $list2"
not_run 403 /up/shell.php "pwned upload"
not_run 403 /pages/x.php "pwned direct"
[ "$(expect 200 '/page.php?page=home&title=Restart')" = "<h1>Restart</h1>" ] || fail "template page after restart"
velk_srv_stop

cp "$store/provenance.mdb" "$work/store.saved"
head -c 20000 /dev/urandom >"$store/provenance.mdb"
start
[ "$(expect 200 '/page.php?page=home&title=Damaged')" = "<h1>Damaged</h1>" ] || fail "page with a damaged store"
expect 200 /status.php | grep -q '"open":false' || fail "a damaged store was opened"
grep -q "velk: provenance store $store/provenance.mdb unavailable (damaged)" "$log" ||
  fail "no log line for the damaged store"
velk_srv_stop

start "$work/nowhere"
[ "$(expect 200 '/page.php?page=home&title=Missing')" = "<h1>Missing</h1>" ] || fail "page without a store"
grep -q "velk: provenance store $work/nowhere/provenance.mdb unavailable (missing)" "$log" ||
  fail "no log line for the missing store"
velk_srv_stop

cp "$work/store.saved" "$store/provenance.mdb"
start
expect 200 /status.php | grep -q '"open":true' || fail "the store did not open again"
[ "$(expect 200 /status.php | grep -o '"form":"[a-z]*"')" = "\"form\":\"${form/dump/region}\"" ] ||
  fail "the rules were not loaded in the $form form"
grep -E 'exited on signal|SIGSEGV|SIGABRT|core dumped' "$work/srv/fpm.log" && fail "a worker crashed"
echo "provenance: ok"
