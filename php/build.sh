#!/usr/bin/env bash
# Builds the PHP extension velk against a release build of the engine.
#
#   php/build.sh OUT_DIR [OPTS_DIR]
#
# OUT_DIR/engine   the engine (static archive), configured with VELK_OPTS_DIR =
#                  OPTS_DIR (default: the production /usr/share/velk-php-opts/)
# OUT_DIR/ext      a copy of php/ where phpize and configure run; the module
#                  is OUT_DIR/ext/modules/velk.so
#
# The engine is built without the memory checkers: PHP is not built with
# them, and a sanitized library cannot be loaded into it.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: php/build.sh OUT_DIR [OPTS_DIR]}
opts=${2:-/usr/share/velk-php-opts/}
case "$opts" in
  /*) ;;
  *) opts="$(pwd)/$opts" ;;
esac
case "$opts" in */) ;; *) opts="$opts/" ;; esac
jobs=${VELK_PHP_JOBS:-8}
mkdir -p "$out"
out=$(cd "$out" && pwd)

cmake -S "$src" -B "$out/engine" -DCMAKE_BUILD_TYPE=Release -DVELK_SANITIZE=OFF \
  -DVELK_BUILD_TESTS=OFF -DVELK_BUILD_BENCH=OFF -DVELK_BUILD_FUZZ=OFF \
  -DVELK_OPTS_DIR="$opts" >/dev/null
cmake --build "$out/engine" -j "$jobs" --target velk_engine_static velk_provenance >/dev/null

rm -rf "$out/ext"
mkdir -p "$out/ext"
cp -r "$src/php/." "$out/ext/"
cd "$out/ext"
phpize8.2 >phpize.out 2>&1 || { cat phpize.out >&2; exit 1; }
./configure --with-php-config=php-config8.2 --with-velk="$out/engine" \
  --with-velk-include="$src/include" --with-velk-opts-dir="$opts" >configure.out 2>&1 ||
  { cat configure.out >&2; exit 1; }
make -j "$jobs" >make.out 2>&1 || { cat make.out >&2; exit 1; }
echo "$out/ext/modules/velk.so"
