# The one place that makes and installs the rule sets of the extension's
# tests (sourced by run.sh and http.sh).
#
#   velk_php_install_rules FORM OPTS_DIR SCRIPTS_DIR [extra]
#
# FORM is region or flat; SCRIPTS_DIR is the directory of the scripts that
# the per-script rules and the white-list name; "extra" adds the rule the
# reload tests install (1015, decoded data passed to a command);
# VELK_PHP_REFUSED names the script (without .php) the request-start rule
# refuses instead of refused.php. The set is
# written with the rule writers (velk_php_write_rules, $VELK_PHP_WRITER)
# into a staging directory beside OPTS_DIR, then installed with the rule
# compiler's installer (velk_rules install, when $VELK_PHP_RULES names it),
# or else moved in file by file with rename(2), so that a running worker
# sees each file either old or new.
#
# This function is the switch point of the tests' rule sets: to run them
# under the starter set, compile rules/ into "$stage" here (velk_rules
# compile rules/ -o "$stage" --forms dump or flat) and add the test scripts'
# per-script rules and white-list.
#
# VELK_PHP_SET_region or VELK_PHP_SET_flat, when set, name a compiled
# installation directory (velk_rules compile ... -o DIR) that is installed
# for that form instead (the benchmark and the demo use it for the starter
# set; SCRIPTS_DIR and "extra" then do not apply).
velk_php_install_rules() {
  local form=$1 opts=${2%/} scripts=$3 extra=${4:-}
  mkdir -p "$opts"
  local stage set_var="VELK_PHP_SET_$form"
  stage=$(mktemp -d "$opts.stage.XXXXXX")
  if [ -n "${!set_var:-}" ]; then
    cp -r "${!set_var}/." "$stage/"
  else
    "${VELK_PHP_WRITER:?set VELK_PHP_WRITER to velk_php_write_rules}" --form "$form" \
      ${extra:+--extra} ${VELK_PHP_REFUSED:+--refused "$VELK_PHP_REFUSED"} --scripts "$scripts" \
      "$stage"
  fi
  if [ -n "${VELK_PHP_RULES:-}" ]; then
    # The rule compiler's installer: staged, checked, renamed under the lock.
    "$VELK_PHP_RULES" install "$stage" --root "$opts" >/dev/null || return 1
    rm -rf "$stage"
  else
    velk_php_rename_install "$stage" "$opts"
  fi
}

# Moves every file of STAGE into OPTS (same file system), the rule
# database last, and removes the files of the other database form.
velk_php_rename_install() {
  local stage=$1 opts=$2 f flat=0
  [ -d "$stage" ] || { echo "velk_php_rename_install: no directory $stage" >&2; return 1; }
  [ -e "$stage/.rules.v2" ] && flat=1
  # Everything but the database: per-script rules, white-lists, exclude
  # list, lock file, each file moved on its own.
  (cd "$stage" && find . -type f ! -name .rules ! -name .rulesdump ! -name .rules.v2) |
    while read -r f; do
      f=${f#./}
      # A live lock file stays: its holders lock that very file.
      [ "$f" = .velk-lock ] && [ -e "$opts/.velk-lock" ] && continue
      mkdir -p "$opts/$(dirname "$f")"
      mv -f "$stage/$f" "$opts/$f"
    done
  for f in .rulesdump .rules .rules.v2; do
    [ -e "$stage/$f" ] && mv -f "$stage/$f" "$opts/$f"
  done
  if [ "$flat" = 1 ]; then
    rm -f "$opts/.rules" "$opts/.rulesdump"
  else
    rm -f "$opts/.rules.v2"
  fi
  rm -rf "$stage"
}
