#!/usr/bin/env bash
# The extension's demo in one step: builds the engine and the extension for
# an options directory of the demo's own (OUT_DIR/opts/), compiles the
# starter rule set (rules/) with velk_rules and installs it there
# (php/tests/rules.sh; VELK_PHP_SET_region=DIR installs another compiled
# set) and runs
# php/demo_http.sh: php-fpm and nginx on 127.0.0.1, a benign request and
# three attacks, each status with its verdict line, everything stopped.
#
#   php/demo.sh [OUT_DIR]      # default build/php-demo
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$src/build/php-demo}
mkdir -p "$out"
out=$(cd "$out" && pwd -P)
"$src/php/build.sh" "$out" "$out/opts/" >/dev/null
# The starter rule set, compiled with the rule compiler (region-dump form).
cmake --build "$out/engine" -j 8 --target velk_rules velk_php_write_rules >/dev/null
export VELK_PHP_WRITER=$out/engine/velk_php_write_rules
export VELK_PHP_RULES=$out/engine/velk_rules
rm -rf "$out/demo" "$out/starter"
"$out/engine/velk_rules" compile "$src/rules" -o "$out/starter" >/dev/null
export VELK_PHP_SET_region=${VELK_PHP_SET_region:-$out/starter}
# shellcheck source=tests/rules.sh
. "$src/php/tests/rules.sh"
mkdir -p "$out/demo/www"
velk_php_install_rules region "$out/opts" "$out/demo/www"
exec "$src/php/demo_http.sh" "$out/ext/modules/velk.so" "$out/demo"
