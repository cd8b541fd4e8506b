# php-fpm and nginx on 127.0.0.1 for the extension's HTTP tests, benchmarks
# and demo (sourced). Everything lives in one private directory; ports are
# picked free at start; velk_srv_stop (also run on exit) stops what was
# started, by process id.
#
#   velk_srv_pages WWW               writes the test pages into WWW
#   velk_srv_start DIR WWW SO [ini...]   starts php-fpm (extension SO, none
#                                    when empty; extra -d settings) and
#                                    nginx; sets VELK_SRV_URL
#   velk_srv_stop                    stops both
#   velk_srv_get PATH [curl args]    prints "STATUS BODY" of one request
#
# Settings read: VELK_SRV_WORKERS (php-fpm children, default 4),
# VELK_SRV_MAX_REQUESTS (requests per child, default 0 = no limit),
# VELK_SRV_POOL (extra lines for the pool's section, e.g.
# php_admin_value[...] = ...).

velk_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# The pages. benign.php makes twenty hooked calls and prints what they give.
velk_srv_pages() {
  local www=$1
  mkdir -p "$www/uploads" "$www/cache" "$www/data"
  cat >"$www/lib.php" <<'EOF'
<?php
function lib_greeting() { return "lib"; }
EOF
  cat >"$www/benign.php" <<'EOF'
<?php
include __DIR__ . '/lib.php';                        // 1
require_once __DIR__ . '/lib.php';                   // 2
$out = [lib_greeting()];
for ($i = 0; $i < 5; $i++) $out[] = str_rot13("uryyb$i");      // 3-7
for ($i = 0; $i < 3; $i++) $out[] = base64_decode("d29ybGQ=");  // 8-10
for ($i = 0; $i < 3; $i++) $out[] = hex2bin("6f6b");            // 11-13
$data = __DIR__ . '/data/' . getmypid();
file_put_contents("$data.a.txt", "a");               // 14
file_put_contents("$data.a.txt", "b", FILE_APPEND);  // 15
copy("$data.a.txt", "$data.b.txt");                  // 16
rename("$data.b.txt", "$data.c.txt");                // 17
$f = fopen("$data.d.txt", "w");
fwrite($f, "c");                                     // 18
fwrite($f, "d");                                     // 19
fputs($f, "e");                                      // 20
fclose($f);
echo implode(" ", $out), " ", file_get_contents("$data.a.txt"), "\n";
EOF
  cat >"$www/upload.php" <<'EOF'
<?php
// Stores an upload; shows it as an image (?show=1) or runs it as a template.
$dest = __DIR__ . '/uploads/' . basename($_FILES['f']['name'] ?? 'none');
if (!isset($_FILES['f']) || !move_uploaded_file($_FILES['f']['tmp_name'], $dest)) {
    http_response_code(400);
    exit("no upload\n");
}
if (($_GET['show'] ?? '') === '1') {
    echo '<img src="uploads/', htmlspecialchars(basename($dest)), '">', "\n";
    exit;
}
include $dest;
EOF
  cat >"$www/write.php" <<'EOF'
<?php
// Writes a PHP file and runs it.
$f = __DIR__ . '/data/gen' . getmypid() . '.php';
file_put_contents($f, '<?php echo "generated\n";');
include $f;
EOF
  cat >"$www/decode.php" <<'EOF'
<?php
eval(base64_decode($_GET['c'] ?? 'ZWNobyAiZXZhbGVkXG4iOw=='));
EOF
  cat >"$www/handled.php" <<'EOF'
<?php
// Decode then eval under an application's own error handler, which answers
// any uncaught error with its own page and status 500.
set_exception_handler(function ($e) {
  header('HTTP/1.1 500 Internal Server Error');
  http_response_code(500);
  echo "internal error page\n";
});
eval(base64_decode('ZWNobyAiZXZhbGVkXG4iOw=='));
EOF
  cat >"$www/cmd.php" <<'EOF'
<?php
// A decoded command: refused only by a rule that the reload tests add.
$c = base64_decode('dHJ1ZQ==');
system($c);
echo "ran\n";
EOF
  printf '\x89PNG\r\n\x1a\n' >"$www/pic.png"
  printf '<?php echo "pwned\\n";' >"$www/shell.jpg"
}

VELK_SRV_FPM_PID=
VELK_SRV_NGINX_PID=

velk_srv_start() {
  local dir=$1 www=$2 so=$3
  shift 3
  mkdir -p "$dir/tmp"
  local port
  port=$(velk_free_port)
  cat >"$dir/fpm.conf" <<EOF
[global]
pid = $dir/fpm.pid
error_log = $dir/fpm.log
log_level = notice
daemonize = no
[www]
listen = $dir/fpm.sock
listen.mode = 0666
pm = static
pm.max_children = ${VELK_SRV_WORKERS:-4}
pm.max_requests = ${VELK_SRV_MAX_REQUESTS:-0}
catch_workers_output = yes
decorate_workers_output = no
clear_env = yes
${VELK_SRV_POOL:-}
EOF
  # The workers' provenance store lives beside them (a setting given
  # after this one wins).
  mkdir -p "$dir/provenance"
  local ini=(-d "upload_tmp_dir=$dir/tmp" -d display_errors=1 -d log_errors=1
    -d "error_log=$dir/php-error.log" -d "velk.provenance_dir=$dir/provenance")
  [ -n "$so" ] && ini+=(-d "extension=$so")
  local s
  for s in "$@"; do ini+=(-d "$s"); done
  local root_flag=()
  [ "$(id -u)" -eq 0 ] && root_flag=(-R)
  php-fpm8.2 -n -F "${root_flag[@]}" -y "$dir/fpm.conf" "${ini[@]}" >>"$dir/fpm.out" 2>&1 &
  VELK_SRV_FPM_PID=$!
  local nginx_user=""
  [ "$(id -u)" -eq 0 ] && nginx_user="user root;"
  cat >"$dir/nginx.conf" <<EOF
$nginx_user
daemon off;
master_process off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $dir/tmp/body;
  fastcgi_temp_path $dir/tmp/fastcgi;
  proxy_temp_path $dir/tmp/proxy;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  client_max_body_size 8m;
  server {
    listen 127.0.0.1:$port;
    root $www;
    location ~ \.php\$ {
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME \$document_root\$fastcgi_script_name;
      fastcgi_pass unix:$dir/fpm.sock;
    }
  }
}
EOF
  nginx -p "$dir" -c "$dir/nginx.conf" >>"$dir/nginx.out" 2>&1 &
  VELK_SRV_NGINX_PID=$!
  VELK_SRV_URL="http://127.0.0.1:$port"
  VELK_SRV_DIR=$dir
  local i
  for i in $(seq 100); do
    if [ -S "$dir/fpm.sock" ] && curl -s -o /dev/null "$VELK_SRV_URL/lib.php"; then return 0; fi
    sleep 0.1
  done
  echo "servers did not start:" >&2
  cat "$dir/fpm.out" "$dir/fpm.log" "$dir/nginx.out" "$dir/nginx-error.log" >&2 2>/dev/null || true
  return 1
}

velk_srv_stop() {
  local pid
  for pid in $VELK_SRV_NGINX_PID $VELK_SRV_FPM_PID; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in $VELK_SRV_NGINX_PID $VELK_SRV_FPM_PID; do
    wait "$pid" 2>/dev/null || true
  done
  VELK_SRV_NGINX_PID=
  VELK_SRV_FPM_PID=
}

# expect STATUS PATH [curl args]: the request answers STATUS; prints the body.
# The sourcing script defines fail, which reports and exits.
expect() {
  local want=$1 path=$2
  shift 2
  local got
  got=$(velk_srv_get "$path" "$@")
  [ "${got%% *}" = "$want" ] || fail "$path: wanted $want, got $got"
  printf '%s' "${got#* }"
}

# The php-fpm workers' process ids, one a line.
velk_srv_workers() { pgrep -P "$VELK_SRV_FPM_PID" || true; }

velk_srv_get() {
  local path=$1
  shift
  local body
  body=$(mktemp)
  local code
  code=$(curl -s -o "$body" -w '%{http_code}' "$@" "$VELK_SRV_URL$path") || code=000
  printf '%s %s' "$code" "$(cat "$body")"
  rm -f "$body"
}
