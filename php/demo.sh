#!/usr/bin/env bash
# The extension's demo in one step: builds the engine and the extension for
# an options directory of the demo's own (OUT_DIR/opts/), installs the rule
# set there (php/tests/rules.sh, the one place rule sets are made;
# VELK_PHP_SET_region=DIR installs a compiled set instead) and runs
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
cmake --build "$out/engine" -j 8 --target velk_php_write_rules >/dev/null
export VELK_PHP_WRITER=$out/engine/velk_php_write_rules
# shellcheck source=tests/rules.sh
. "$src/php/tests/rules.sh"
rm -rf "$out/demo"
mkdir -p "$out/demo/www"
velk_php_install_rules region "$out/opts" "$out/demo/www"
exec "$src/php/demo_http.sh" "$out/ext/modules/velk.so" "$out/demo"
