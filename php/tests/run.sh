#!/usr/bin/env bash
# The extension's tests, one per call (CTest runs each as a test):
#
#   php/tests/run.sh TEST BUILD_DIR WRITER [VELK_RULES]
#
# TEST: phpt_region, phpt_flat (the .phpt tests under either database form),
# phpt_starter_region, phpt_starter_flat (the .phpt tests of starter/ under
# the starter rule set, rules/, compiled in either form), http, reload,
# load, starter, inputs (php-fpm and nginx on 127.0.0.1, see http.sh),
# provenance (files written by one request and run by another, see
# provenance.sh).
# BUILD_DIR is php/build.sh's output directory, whose engine reads the rules
# from BUILD_DIR/opts/; WRITER is velk_php_write_rules; VELK_RULES, the rule
# compiler, is needed by the starter tests.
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
  phpt_region | phpt_flat | phpt_starter_region | phpt_starter_flat) ;;
  http | reload | load | operator | settings | shadow | faults | bypass | starter | inputs)
    exec "$here/http.sh" "$test" "$build" ;;
  provenance_region) exec "$here/provenance.sh" "$build" dump ;;
  provenance_flat) exec "$here/provenance.sh" "$build" flat ;;
  *) fail "unknown test $test" ;;
esac

form=${test##*_}
work=$build/work-$test
starter=0
[ "$test" = "phpt_starter_$form" ] && starter=1
# The starter rules take code under a temporary directory for a warning sign
# (an include from /tmp is rule 1001's): a checkout that lies in one runs
# the starter tests' scripts from a directory of their own under /srv.
if [ "$starter" = 1 ]; then
  case "$build/" in
    /tmp/* | /var/tmp/* | /dev/shm/*)
      mkdir -p /srv
      work=$(mktemp -d /srv/velk-phpt-XXXXXX)
      chmod 755 "$work"
      trap 'rm -rf "$work"' EXIT
      ;;
  esac
fi
rm -rf "$work"
mkdir -p "$work"
files=("$here"/*.phpt)
[ "$starter" = 1 ] && files=("$here"/starter/*.phpt "$here"/starter/*.inc)
for f in "${files[@]}" "$here"/helper.inc; do
  sed "s|@VELK_SO@|$VELK_PHP_SO|g" "$f" >"$work/$(basename "$f")"
done
if [ "$starter" = 1 ]; then
  # The starter set as velk_rules compiles it; with the flat file, which
  # the loader takes when it is present.
  forms=dump
  [ "$form" = flat ] && forms=dump,flat
  "${VELK_PHP_RULES:?the starter tests need velk_rules}" compile "$here/../../rules" \
    -o "$work/set" --forms "$forms" >/dev/null
  printf -v "VELK_PHP_SET_$form" %s "$work/set"
fi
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
if [ "$test" = phpt_region ]; then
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
