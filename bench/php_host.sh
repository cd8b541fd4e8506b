#!/usr/bin/env bash
# Cost of the PHP extension under php-fpm with opcache, behind nginx on
# 127.0.0.1, measured with ab:
#
#   bench/php_host.sh [BUILD_DIR] [ROUNDS] [REQUESTS]
#
# Each round starts php-fpm three times, without the extension (the floor),
# with it on the region-dump rules and with it on the flat rules (the order
# turns with every round), and sends REQUESTS requests to each of three
# pages: hooked.php (twenty cheap hooked calls: include, decoders, writes to
# memory), benign.php (the HTTP tests' page: twenty hooked calls that
# include, decode, write, copy and rename files) and unhooked.php (twenty
# calls of cheap functions that are not hooked). Reported per configuration
# and page, as medians over the rounds: worker CPU time per request (utime +
# stime of the php-fpm children over the requests, steadier than requests
# per second on a shared machine), requests per second, and the ratio of
# each to the floor. Then the share of one worker's CPU samples in the
# extension and the libraries it calls (perf), and the memory of eight
# workers with the rules mapped: Pss and Rss of the rule database's mapping
# and of the whole workers.
#
# The rule set is the test suite's (php/tests/rules.sh, same function
# dictionary and chain ids as the starter rules), or a compiled installation
# directory per form: VELK_PHP_SET_region=DIR, VELK_PHP_SET_flat=DIR (see
# php/tests/rules.sh).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build/php-bench}
rounds=${2:-5}
requests=${3:-20000}
mkdir -p "$build"
build=$(cd "$build" && pwd -P)
"$src/php/build.sh" "$build" "$build/opts/" >/dev/null
cmake --build "$build/engine" -j 8 --target velk_php_write_rules >/dev/null
export VELK_PHP_WRITER=$build/engine/velk_php_write_rules
so=$build/ext/modules/velk.so
# shellcheck source=../php/tests/rules.sh
. "$src/php/tests/rules.sh"
# shellcheck source=../php/tests/server.sh
. "$src/php/tests/server.sh"
trap velk_srv_stop EXIT

work=$build/bench
rm -rf "$work"
mkdir -p "$work"
www=$work/www
velk_srv_pages "$www"
cat >"$www/hooked.php" <<'EOF'
<?php
include __DIR__ . '/lib.php';                                   // 1
$out = [lib_greeting()];
for ($i = 0; $i < 5; $i++) $out[] = str_rot13("uryyb$i");      // 2-6
for ($i = 0; $i < 4; $i++) $out[] = base64_decode("d29ybGQ=");  // 7-10
for ($i = 0; $i < 4; $i++) $out[] = hex2bin("6f6b");            // 11-14
$m = fopen("php://memory", "w+");
for ($i = 0; $i < 3; $i++) fwrite($m, "c$i");                   // 15-17
fputs($m, "d");                                                 // 18
file_put_contents("/dev/null", "e");                            // 19
file_put_contents("/dev/null", "f");                            // 20
rewind($m);
echo implode(" ", $out), " ", stream_get_contents($m), "\n";
EOF
cat >"$www/unhooked.php" <<'EOF'
<?php
$out = [];
for ($i = 0; $i < 5; $i++) $out[] = strrev("olleh$i");
for ($i = 0; $i < 5; $i++) $out[] = ucfirst("world$i");
for ($i = 0; $i < 5; $i++) $out[] = str_pad("x$i", 4, "-");
for ($i = 0; $i < 5; $i++) $out[] = bin2hex("ok$i");
echo implode(" ", $out), "\n";
EOF
opcache=(zend_extension=opcache.so opcache.enable=1 opcache.validate_timestamps=0
  opcache.memory_consumption=64)

# Sum of utime + stime of the current workers, in clock ticks.
worker_ticks() {
  local t=0 pid
  for pid in $(velk_srv_workers); do
    t=$((t + $(awk '{ print $14 + $15 }' "/proc/$pid/stat")))
  done
  echo "$t"
}

# run CONFIG: one server start, both pages; appends "config page us/req rps".
run() {
  local config=$1 ini=("${opcache[@]}")
  case $config in
    none) ;;
    region | flat)
      velk_php_install_rules "$config" "$build/opts" "$www"
      ini+=("extension=$so" velk.mode=block "velk.log=$work/velk.log")
      ;;
  esac
  local load_so=$so
  [ "$config" = none ] && load_so=""
  VELK_SRV_WORKERS=4 velk_srv_start "$work/srv-$config" "$www" "$load_so" "${ini[@]}"
  local page
  for page in hooked benign unhooked; do
    ab -q -n 2000 -c 4 "$VELK_SRV_URL/$page.php" >/dev/null 2>&1
    local t0 t1
    t0=$(worker_ticks)
    ab -q -n "$requests" -c 4 "$VELK_SRV_URL/$page.php" >"$work/ab.out" 2>&1
    t1=$(worker_ticks)
    local rps
    rps=$(awk '/^Requests per second/ { print $4 }' "$work/ab.out")
    grep -q '^Non-2xx' "$work/ab.out" && { echo "requests failed ($config $page)" >&2; exit 1; }
    local hz
    hz=$(getconf CLK_TCK)
    echo "$config $page $(awk -v d=$((t1 - t0)) -v n="$requests" -v hz="$hz" 'BEGIN { printf "%.2f", d * 1e6 / hz / n }') $rps" >>"$work/results"
  done
  velk_srv_stop
  rm -rf "$work/srv-$config"
}

# The order of the configurations turns with every round, so that none of
# them always runs first (the first start of a round ran slower).
orders=("none region flat" "region flat none" "flat none region")
for r in $(seq "$rounds"); do
  for config in ${orders[$((r % 3))]}; do run "$config"; done
done

echo "Worker CPU time per request (us) and requests/s, median of $rounds rounds of $requests requests:"
python3 - "$work/results" <<'EOF'
import sys, statistics
rows = [l.split() for l in open(sys.argv[1])]
res = {}
for cfg, page, us, rps in rows:
    res.setdefault((cfg, page), []).append((float(us), float(rps)))
print(f"{'page':10} {'config':8} {'us/req':>8} {'x floor':>8} {'req/s':>9} {'x floor':>8}")
for page in ("hooked", "benign", "unhooked"):
    fu = statistics.median(u for u, _ in res[("none", page)])
    fr = statistics.median(r for _, r in res[("none", page)])
    for cfg in ("none", "region", "flat"):
        u = statistics.median(x for x, _ in res[(cfg, page)])
        r = statistics.median(y for _, y in res[(cfg, page)])
        print(f"{page:10} {cfg:8} {u:8.2f} {u / fu:8.3f} {r:9.0f} {r / fr:8.3f}")
EOF

# Where a worker's CPU goes on the hooked page, sampled with perf: the share
# of the extension with the engine (velk.so) and of the pattern libraries
# it calls (PCRE, Hyperscan). Immune to the machine's load, unlike times.
if command -v perf >/dev/null; then
  echo
  echo "Share of one worker's CPU samples on hooked.php (perf, $requests requests):"
  for config in region flat; do
    velk_php_install_rules "$config" "$build/opts" "$www"
    VELK_SRV_WORKERS=1 velk_srv_start "$work/srv-perf" "$www" "$so" "${opcache[@]}" velk.mode=block \
      "velk.log=$work/velk.log"
    ab -q -n 2000 -c 2 "$VELK_SRV_URL/hooked.php" >/dev/null 2>&1
    perf record -q -o "$work/perf.data" -p "$(velk_srv_workers)" >/dev/null 2>&1 &
    perf_pid=$!
    sleep 0.5
    ab -q -n "$requests" -c 2 "$VELK_SRV_URL/hooked.php" >/dev/null 2>&1
    kill -INT "$perf_pid"
    wait "$perf_pid" || true
    perf report -i "$work/perf.data" --no-children --sort dso -g none 2>/dev/null |
      awk -v cfg="$config" '$2 ~ /^velk\.so/ { v = $1 } $2 ~ /^libpcre\.so/ { p = $1 }
        $2 ~ /^libhs\.so/ { h = $1 }
        END { printf "%-7s velk.so %s, libpcre %s, libhs %s\n", cfg, v ? v : "0%", p ? p : "0%", h ? h : "0%" }'
    velk_srv_stop
    rm -rf "$work/srv-perf"
  done
fi

echo
echo "Memory of eight workers (kB; Pss shares each page among the processes mapping it):"
for config in region flat; do
  velk_php_install_rules "$config" "$build/opts" "$www"
  VELK_SRV_WORKERS=8 velk_srv_start "$work/srv-mem" "$www" "$so" "${opcache[@]}" velk.mode=block \
    "velk.log=$work/velk.log"
  ab -q -n 800 -c 8 "$VELK_SRV_URL/hooked.php" >/dev/null 2>&1
  file=.rulesdump
  [ "$config" = flat ] && file=.rules.v2
  python3 - "$config" "$file" $(velk_srv_workers) <<'EOF'
import sys
cfg, name, pids = sys.argv[1], sys.argv[2], sys.argv[3:]
rule_pss = rule_rss = tot_pss = 0
for pid in pids:
    cur = None
    for line in open(f"/proc/{pid}/smaps"):
        parts = line.split()
        if len(parts) >= 5 and "-" in parts[0] and ":" in parts[3]:
            cur = parts[5] if len(parts) > 5 else ""
        elif parts[0] == "Pss:" and cur and cur.endswith("/" + name):
            rule_pss += int(parts[1])
        elif parts[0] == "Rss:" and cur and cur.endswith("/" + name):
            rule_rss += int(parts[1])
    for line in open(f"/proc/{pid}/smaps_rollup"):
        if line.startswith("Pss:"):
            tot_pss += int(line.split()[1])
print(f"{cfg:7} rule file {name}: Pss {rule_pss} kB over {len(pids)} workers (Rss {rule_rss} kB,"
      f" {rule_rss // max(len(pids), 1)} kB each); workers' total Pss {tot_pss} kB")
EOF
  velk_srv_stop
  rm -rf "$work/srv-mem"
done
