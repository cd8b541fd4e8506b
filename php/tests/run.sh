#!/usr/bin/env bash
# The extension's tests, one per call (CTest runs each as a test):
#
#   php/tests/run.sh TEST BUILD_DIR WRITER [VELK_RULES]
#
# TEST: phpt_region, phpt_flat (the .phpt tests under either database form),
# http, reload, load, starter (php-fpm and nginx on 127.0.0.1, see http.sh).
# BUILD_DIR is php/build.sh's output directory, whose engine reads the rules
# from BUILD_DIR/opts/; WRITER is velk_php_write_rules; VELK_RULES, the rule
# compiler, is needed by the starter test.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
test=${1:?usage: run.sh TEST BUILD_DIR WRITER}
build=$(cd "${2:?}" && pwd -P)
export VELK_PHP_WRITER=${3:?}
export VELK_PHP_RULES=${4:-}
export VELK_PHP_SO=$build/ext/modules/velk.so
opts=$build/opts
php=$(command -v php8.2 || command -v php)
# shellcheck source=rules.sh
. "$here/rules.sh"

fail() { echo "FAIL: $*" >&2; exit 1; }

case $test in
  phpt_region | phpt_flat) ;;
  http | reload | load | starter) exec "$here/http.sh" "$test" "$build" ;;
  *) fail "unknown test $test" ;;
esac

form=${test#phpt_}
work=$build/work-$test
rm -rf "$work"
mkdir -p "$work"
for f in "$here"/*.phpt "$here"/helper.inc; do
  sed "s|@VELK_SO@|$VELK_PHP_SO|g" "$f" >"$work/$(basename "$f")"
done
velk_php_install_rules "$form" "$opts" "$work"
got=$("$php" -n -d extension="$VELK_PHP_SO" -r 'echo velk_status()["form"];')
[ "$got" = "$form" ] || fail "the extension loaded form '$got', not '$form'"

# The extension's own .so exports no engine symbol.
if nm -D --defined-only "$VELK_PHP_SO" | awk '{print $3}' |
  grep -Ev '^(get_module|velk_module_entry|zif_velk_status|zm_(startup|shutdown|activate|info)_velk)$'; then
  fail "velk.so exports the symbols above"
fi

NO_INTERACTION=1 "$php" -n "$build/ext/run-tests.php" -n -q --show-diff -p "$php" \
  -d extension="$VELK_PHP_SO" "$work" >"$work/run-tests.out" 2>&1 || true
cat "$work/run-tests.out"
grep -Eq '^Tests failed +: +0 ' "$work/run-tests.out" || fail "phpt tests failed"
grep -Eq '^Tests passed +: +[1-9]' "$work/run-tests.out" || fail "no phpt test passed"

# Missing or broken rule files: PHP keeps serving and says once that
# protection is off.
if [ "$form" = region ]; then
  rm -rf "$opts.away"
  mv "$opts" "$opts.away"
  trap 'rm -rf "$opts"; mv "$opts.away" "$opts"' EXIT
  probe() {
    rm -f "$work/off.log"
    out=$("$php" -n -d extension="$VELK_PHP_SO" -d velk.log="$work/off.log" \
      -r 'system("true"); eval("echo 1;"); echo "served";')
    [ "$out" = 1served ] || fail "$1: PHP did not serve ($out)"
    [ "$(grep -c 'protection off' "$work/off.log")" = 1 ] || fail "$1: not logged once"
  }
  probe "missing rules"
  mkdir -p "$opts"
  head -c 4096 /dev/urandom >"$opts/.rules"
  printf 'not a flat database' >"$opts/.rules.v2"
  probe "broken rules"
fi
echo "PASS $test"
