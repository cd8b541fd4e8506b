#!/usr/bin/env bash
# Cost of whole-argument matching per hooked call, from the command line:
#
#   bench/php_args.sh [BUILD_DIR] [ROUNDS]
#
# Under the starter rule set (rules/, compiled in either form), a loop of
# fwrite calls to a file named out.php with text data (no PHP code) of
# 100 B, 1 KiB, 64 KiB and 1 MiB: fwrite is in the chain of PHP code written
# under a PHP name; its stream's path matches, so the data test reads the
# whole data and finds nothing (the worst case: no early match). Reported
# per form and size, as medians over the rounds: nanoseconds per call with
# the extension, without it (the floor: the same loop, PHP's own fwrite),
# and the difference, the cost of the hooked call with its whole arguments.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build/php-bench}
rounds=${2:-5}
mkdir -p "$build"
build=$(cd "$build" && pwd -P)
"$src/php/build.sh" "$build" "$build/opts/" >/dev/null
cmake --build "$build/engine" -j 8 --target velk_rules velk_php_write_rules >/dev/null
export VELK_PHP_RULES=$build/engine/velk_rules
export VELK_PHP_WRITER=$build/engine/velk_php_write_rules
so=$build/ext/modules/velk.so
# shellcheck source=../php/tests/rules.sh
. "$src/php/tests/rules.sh"
work=$build/bench-args
rm -rf "$work"
mkdir -p "$work"
"$VELK_PHP_RULES" compile "$src/rules" -o "$work/set" --forms dump,flat >/dev/null
mkdir -p "$work/set-region"
cp -r "$work/set/." "$work/set-region/"
rm -f "$work/set-region/.rules.v2"
cat >"$work/loop.php" <<'EOF'
<?php
// ns per fwrite of $argv[1] bytes, best of three timed loops.
$n = (int)$argv[2];
$data = str_repeat('a', (int)$argv[1]);
$f = fopen(__DIR__ . '/out.php', 'w');
$best = INF;
for ($r = 0; $r < 3; $r++) {
    $t = hrtime(true);
    for ($i = 0; $i < $n; $i++) { fwrite($f, $data); rewind($f); }
    $best = min($best, (hrtime(true) - $t) / $n);
}
printf("%.0f\n", $best);
EOF
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
printf '%-7s %-8s %10s %10s %10s\n' form size 'ns/call' floor 'cost ns'
for form in region flat; do
  set_dir=$work/set
  [ "$form" = region ] && set_dir=$work/set-region
  printf -v "VELK_PHP_SET_$form" %s "$set_dir"
  velk_php_install_rules "$form" "$build/opts" "$work"
  for size in 100 1024 65536 1048576; do
    n=$((size >= 65536 ? 2000 : 200000))
    with=() without=()
    for _ in $(seq "$rounds"); do
      with+=("$(php8.2 -n -d extension="$so" -d velk.log=/dev/null "$work/loop.php" "$size" "$n")")
      without+=("$(php8.2 -n "$work/loop.php" "$size" "$n")")
    done
    a=$(printf '%s\n' "${with[@]}" | median)
    b=$(printf '%s\n' "${without[@]}" | median)
    printf '%-7s %-8s %10s %10s %10s\n' "$form" "$size" "$a" "$b" "$((a - b))"
  done
done
