#!/usr/bin/env bash
# The Debian packages as an operator uses them: built once by
# scripts/package, installed with 'apt-get install ./*.deb', the enabled
# module under php-fpm behind nginx on 127.0.0.1 refusing an attack, the
# rule package upgraded to a set with a new rule that goes live without a
# restart, a broken rule package refused (at build and at install) with the
# live set kept, then removed and purged without leftovers.
#
#   tests/package/debs.sh WORK_DIR
#
# The packages go into a private root, not into this machine: a mount
# namespace of its own in which an overlay of / (writes into a tmpfs) is
# the root. apt-get, dpkg and the maintainer scripts run there unchanged,
# and everything they do (the module enabled for every SAPI, rules in the
# fixed /usr/share/velk-php-opts/, dpkg's database) vanishes with the
# namespace. So the tests that run the build tree's extension or read the
# real options directory in parallel never see these packages, and the
# machine's files are as they were even when this test is killed. Only WORK_DIR (the
# packages, the servers' files and logs) is shared, bind-mounted in.
#
# Needs root (mounts, chroot, dpkg); exits 77 (skipped) otherwise.
# VELK_PACKAGE_JOBS: parallel jobs of the package build (default 4).
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
self=$src/tests/package/debs.sh
packages=(libvelk-engine1 libvelk-engine-dev velk-rules php8.2-velk velk-rules-starter)
jobs=${VELK_PACKAGE_JOBS:-4}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# ---- In the private root -------------------------------------------------

# Waits (up to 10 s: the servers reload every second) for PATH to answer
# STATUS (expect, from server.sh, checks one answer).
wait_for_status() {
  local want=$1 path=$2 why=$3 got=""
  for _ in $(seq 100); do
    got=$(velk_srv_get "$path")
    [ "${got%% *}" = "$want" ] && return 0
    sleep 0.1
  done
  fail "$why: $path gives '$got'"
}

# Every file the packages own (directories are shared with other packages).
owned_files() {
  local p
  for p in "${packages[@]}"; do dpkg-query -L "$p"; done | while read -r f; do
    [ -d "$f" ] || echo "$f"
  done | sort -u
}

velk_links() { find /etc/php -type l -lname '*velk.ini' 2>/dev/null || true; }

in_root() {
  local work=$1
  export DEBIAN_FRONTEND=noninteractive PATH=/usr/sbin:/usr/bin:/sbin:/bin
  # Maintainer scripts ask before they start or restart a service; record
  # every ask and allow none (php8.2-fpm's trigger restarts it when a module
  # is enabled).
  cat >/usr/sbin/policy-rc.d <<EOF
#!/bin/sh
echo "\$*" >>$work/policy-rc.log
exit 101
EOF
  chmod 755 /usr/sbin/policy-rc.d
  local serial
  serial=$(sed -n 's/^signature: *\([0-9]*\).*/\1/p' "$src"/rules/*.yaml | head -n 1)
  local before=$work/dpkg-before.txt
  dpkg-query -W -f='${Package} ${Version} ${Status}\n' | sort >"$before"

  # Install. apt-get sees no package list but dpkg's: the packages'
  # dependencies must be installed already, and nothing is fetched.
  mkdir -p "$work/no-lists/partial"
  apt=(apt-get -y -q -o "Dir::State::Lists=$work/no-lists")
  (cd "$work/debs" && "${apt[@]}" install ./*.deb) >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "apt-get install ./*.deb failed"; }
  local p out
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" | grep -q 'install ok installed' || fail "$p not installed"
  done
  for sapi in cli fpm; do
    [ "$(readlink "/etc/php/8.2/$sapi/conf.d/20-velk.ini")" = /etc/php/8.2/mods-available/velk.ini ] ||
      fail "velk not enabled for $sapi"
  done
  [ "$(stat -c '%U %a' /var/lib/velk 2>/dev/null)" = "www-data 750" ] ||
    fail "the provenance store's directory is not www-data's alone: $(stat -c '%U %a' /var/lib/velk 2>&1)"
  # The installed set, as the engine's loader takes it from the options
  # directory, with the starter set's serial.
  out=$(velk_rules status 2>&1) || fail "velk_rules status: $out"
  grep -qx 'loads: yes.*' <<<"$out" || fail "the installed starter rules do not load: $out"
  grep -qx "signature: $serial" <<<"$out" || fail "the live set is not the starter set ($serial): $out"

  # The shipped ini starts in log mode: the command line runs decoded code
  # and only logs the verdict.
  out=$(php8.2 -d "velk.log=$work/cli.log" -r 'echo ini_get("velk.mode"), " ";
    eval(base64_decode("ZWNobyAicmFuIjs="));' 2>&1) || fail "php8.2 with the enabled module: $out"
  [ "$out" = "log ran" ] || fail "php8.2 under the packaged ini: want 'log ran', got '$out'"
  grep -q 'logged rule 1006' "$work/cli.log" || fail "no log-mode verdict: $(cat "$work/cli.log" 2>/dev/null)"

  # php-fpm reading the system's configuration (so the module comes from
  # conf.d, as phpenmod put it), behind nginx, its workers running as
  # www-data as Debian's pool does: they read the installed rules and the
  # lock file as an unprivileged user. server.sh starts php-fpm with -n (no
  # ini files), as the caller and with a private provenance store; here the
  # system's files, user and store are the point.
  # shellcheck source=../../php/tests/server.sh
  . "$src/php/tests/server.sh"
  php-fpm8.2() {
    local a prev="" args=()
    for a in "$@"; do
      [ "$prev" = -y ] && sed -i 's/^\[www\]$/[www]\nuser = www-data\ngroup = www-data/' "$a"
      if [ "$prev" = -d ] && [[ $a == velk.provenance_dir=* ]]; then
        unset 'args[-1]' # the packaged store, not server.sh's private one
      elif [ "$a" != -n ]; then
        args+=("$a")
      fi
      prev=$a
    done
    exec /usr/sbin/php-fpm8.2 "${args[@]}"
  }
  local srv=$work/srv www=$work/srv/www
  velk_srv_pages "$www"
  # The workers' way to their pages and logs. The directories above WORK
  # belong to the overlay: their modes change only in the private root.
  local d=$work
  while [ "$d" != / ]; do chmod o+x "$d"; d=$(dirname "$d"); done
  mkdir -p "$srv/tmp"
  touch "$srv/velk.log" "$srv/php-error.log"
  chown -R www-data:www-data "$www" "$srv/tmp" "$srv/velk.log" "$srv/php-error.log"
  trap velk_srv_stop EXIT
  VELK_SRV_WORKERS=2 velk_srv_start "$srv" "$www" "" velk.mode=block velk.reload_interval=1 \
    "velk.log=$srv/velk.log"
  local w
  for w in $(velk_srv_workers); do
    [ "$(stat -c %U "/proc/$w")" = www-data ] || fail "php-fpm worker $w does not run as www-data"
  done
  expect 200 /benign.php >/dev/null
  # The workers keep the provenance store where the package made it.
  [ -f /var/lib/velk/provenance.mdb ] || fail "the workers made no provenance store in /var/lib/velk"
  if grep -q 'provenance store .* unavailable' "$srv/velk.log"; then
    fail "the provenance store is unavailable to the workers: $(grep provenance "$srv/velk.log")"
  fi
  expect 403 /decode.php >/dev/null
  grep -q 'blocked rule 1006' "$srv/velk.log" || fail "no verdict for decode.php: $(cat "$srv/velk.log")"
  expect 200 /cmd.php >/dev/null
  local workers_before
  workers_before=$(velk_srv_workers | sort | tr '\n' ' ')

  # The update: the same set with a new rule (every command from cmd.php)
  # and the next serial, built alone with the installed velk_rules.
  rm -rf "$work/rules2"
  cp -r "$src/rules" "$work/rules2"
  sed -i "s/^signature: .*/signature: $((serial + 1))/" "$work/rules2/00-dictionary.yaml"
  cat >"$work/rules2/50-update.yaml" <<EOF
scripts:
  $www/cmd.php:
    rules:
      - id: 2002
        name: command from the maintenance page
        flow: {regex: '^[sS]\\|'}
tests:
  - {name: a command from the maintenance page, function: system, flow: 's|d|', args: ['true'], script: $www/cmd.php, expect: {chain: 2002}}
EOF
  DEB_BUILD_OPTIONS=noddebs "$src/scripts/package" --rules-only --rules "$work/rules2" \
    --out "$work/debs2" --jobs "$jobs" >"$work/package2.log" 2>&1 ||
    { cat "$work/package2.log"; fail "scripts/package --rules-only failed"; }
  : >"$work/policy-rc.log"
  (cd "$work/debs2" && "${apt[@]}" install ./velk-rules-starter_*.deb) \
    >"$work/upgrade.log" 2>&1 || { cat "$work/upgrade.log"; fail "the rule package upgrade failed"; }
  local version
  version=$(dpkg-query -W -f='${Version}' velk-rules-starter)
  [[ $version == *+$((serial + 1)) ]] || fail "velk-rules-starter is $version after the upgrade"
  wait_for_status 403 /cmd.php "the upgraded set is not live"
  grep -q 'blocked rule 2002' "$srv/velk.log" || fail "no verdict of the new rule"
  expect 403 /decode.php >/dev/null
  expect 200 /benign.php >/dev/null
  # Live without a restart: the same workers serve, and no maintainer
  # script asked for one.
  [ "$(velk_srv_workers | sort | tr '\n' ' ')" = "$workers_before" ] || fail "php-fpm workers changed during the upgrade"
  if grep -q php8.2-fpm "$work/policy-rc.log"; then
    fail "the upgrade asked for a php-fpm restart: $(cat "$work/policy-rc.log")"
  fi

  # The live set is the operator's: rolled back, it goes live at once, and
  # a reinstall of the rule package leaves it in place (and says so); the
  # operator's own install of the starter set makes it the package's again.
  velk_rules rollback >"$work/rollback.log" 2>&1 || { cat "$work/rollback.log"; fail "velk_rules rollback failed"; }
  wait_for_status 200 /cmd.php "the rolled-back set is not live"
  (cd "$work/debs2" && "${apt[@]}" install --reinstall ./velk-rules-starter_*.deb) >"$work/reinstall.log" 2>&1 ||
    { cat "$work/reinstall.log"; fail "the reinstall of the rule package failed"; }
  grep -q "serial $serial) is not the one this package installed" "$work/reinstall.log" ||
    fail "the reinstall did not leave the operator's set: $(tail -5 "$work/reinstall.log")"
  sleep 1.5
  expect 200 /cmd.php >/dev/null
  velk_rules install /usr/lib/velk-rules-starter/compiled --source /usr/share/velk-rules-starter/source \
    >"$work/reinstall-own.log" 2>&1 || { cat "$work/reinstall-own.log"; fail "the operator's install failed"; }
  wait_for_status 403 /cmd.php "the starter set installed again is not live"

  # A broken update: rule 1006 no longer covers eval, so the set's own
  # tests fail. The package build refuses it; built without its tests
  # anyway, its postinst (the safe installer, which runs them) refuses it,
  # and the set that protects stays live.
  rm -rf "$work/rules3"
  cp -r "$work/rules2" "$work/rules3"
  sed -i "s/^signature: .*/signature: $((serial + 2))/" "$work/rules3/00-dictionary.yaml"
  sed -i '/^  - id: 1006$/,/functions:/s/functions: \[eval\]/functions: [assert]/' "$work/rules3/20-code.yaml"
  grep -q 'functions: \[assert\]' <(sed -n '/^  - id: 1006$/,/functions:/p' "$work/rules3/20-code.yaml") ||
    fail "could not break rule 1006 for the refused update"
  if DEB_BUILD_OPTIONS=noddebs "$src/scripts/package" --rules-only --rules "$work/rules3" \
       --out "$work/debs3" --jobs "$jobs" >"$work/package3.log" 2>&1; then
    fail "scripts/package packaged a rule set whose tests fail"
  fi
  DEB_BUILD_OPTIONS="noddebs nocheck" "$src/scripts/package" --rules-only --rules "$work/rules3" \
    --out "$work/debs3" --jobs "$jobs" >"$work/package3.log" 2>&1 ||
    { cat "$work/package3.log"; fail "scripts/package --rules-only (nocheck) failed"; }
  if (cd "$work/debs3" && "${apt[@]}" install ./velk-rules-starter_*.deb) >"$work/upgrade3.log" 2>&1; then
    fail "a rule package whose tests fail was installed"
  fi
  grep -q 'fail a test' "$work/upgrade3.log" || fail "no reason given for the refused set: $(tail -5 "$work/upgrade3.log")"
  sleep 1.5
  expect 403 /decode.php >/dev/null
  expect 403 /cmd.php >/dev/null
  velk_srv_stop
  trap - EXIT

  # Removal: the module is disabled everywhere; the ini stays (a conffile)
  # and so does the installed rule set (the installer's data) until purge.
  local owned=$work/owned.txt
  owned_files >"$owned"
  [ -s "$owned" ] || fail "dpkg lists no file of the packages"
  "${apt[@]}" remove "${packages[@]}" >"$work/remove.log" 2>&1 ||
    { cat "$work/remove.log"; fail "apt-get remove failed"; }
  [ -z "$(velk_links)" ] || fail "velk still enabled after removal: $(velk_links)"
  if php8.2 -m | grep -qx velk; then fail "php8.2 still loads velk after removal"; fi
  [ ! -e "$(php-config8.2 --extension-dir)/velk.so" ] || fail "velk.so left after removal"
  [ -f /etc/php/8.2/mods-available/velk.ini ] || fail "the ini (a conffile) went on removal"

  # Removed packages without conffiles are gone from dpkg's database
  # already, where apt-get cannot name them; dpkg purges what is left.
  dpkg --purge "${packages[@]}" >"$work/purge.log" 2>&1 ||
    { cat "$work/purge.log"; fail "dpkg --purge failed"; }
  local f left=()
  while read -r f; do [ ! -e "$f" ] && [ ! -L "$f" ] || left+=("$f"); done <"$owned"
  ((${#left[@]} == 0)) || fail "files left after purge: ${left[*]}"
  [ ! -e /usr/share/velk-php-opts ] || fail "/usr/share/velk-php-opts left after purge"
  [ ! -e /var/lib/velk-rules-starter ] || fail "/var/lib/velk-rules-starter left after purge"
  [ ! -e /var/lib/velk ] || fail "the provenance store /var/lib/velk left after purge"
  [ -z "$(velk_links)" ] || fail "links left after purge: $(velk_links)"
  local state
  state=$(find /var/lib/php/modules -name velk 2>/dev/null || true)
  [ -z "$state" ] || fail "PHP module state left after purge: $state"
  dpkg-query -W -f='${Package} ${Version} ${Status}\n' | sort >"$work/dpkg-after.txt"
  diff -u "$before" "$work/dpkg-after.txt" || fail "dpkg's package list differs after purge"
  echo "debian packages: installed, blocked an attack, upgraded the rules live, removed and purged cleanly"
}

# ---- In the new mount namespace, before the chroot -----------------------

make_root() {
  local work=$1 top=$1/overlay
  mkdir -p "$top"
  mount -t tmpfs -o mode=0755 velk-pkg-root "$top" ||
    fail "cannot mount a tmpfs for the private root (root without CAP_SYS_ADMIN?)"
  mkdir -p "$top/upper" "$top/work" "$top/root"
  mount -t overlay velk-pkg-root -o "lowerdir=/,upperdir=$top/upper,workdir=$top/work" "$top/root" ||
    fail "cannot mount an overlay of / as the private root (is overlayfs available?)"
  local root=$top/root
  # dpkg's database is copied into the private root whole, under the
  # machine's package lock: an apt-get running on the machine meanwhile
  # (another build's setup) neither shows through half-done nor waits for
  # this test.
  python3 - "$root" <<'PY' || fail "could not copy dpkg's database under its lock"
import fcntl, shutil, subprocess, sys, time
root = sys.argv[1]
with open("/var/lib/dpkg/lock-frontend", "a") as lock:
    for _ in range(900):
        try:
            fcntl.lockf(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            break
        except OSError:
            time.sleep(1)
    else:
        sys.exit("the package lock stayed taken for 15 minutes")
    shutil.rmtree(root + "/var/lib/dpkg")
    subprocess.run(["cp", "-a", "/var/lib/dpkg", root + "/var/lib/dpkg"], check=True)
PY
  mount --rbind /dev "$root/dev"
  mount -t proc proc "$root/proc"
  mount --rbind /sys "$root/sys"
  mount --bind "$work" "$root$work"
  exec chroot "$root" /bin/bash "$self" --in-root "$work"
}

# ---- On the machine ------------------------------------------------------

case "${1:-}" in
  --in-root) in_root "$2"; exit ;;
  --make-root) make_root "$2"; exit ;;
esac

work=${1:?usage: tests/package/debs.sh WORK_DIR}
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: the Debian package test needs root (it mounts a private root and runs dpkg in it)"
  exit 77
fi
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)

# Built once, a Release build of their own (nothing from this build tree).
DEB_BUILD_OPTIONS=noddebs "$src/scripts/package" --out "$work/debs" --jobs "$jobs" >"$work/package.log" 2>&1 ||
  { cat "$work/package.log"; fail "scripts/package failed"; }

# A private mount namespace: the overlay and everything mounted on it are
# gone when its last process (this test's own) exits.
command -v unshare >/dev/null || fail "unshare (util-linux) is needed for the private root"
unshare --mount --propagation private "$self" --make-root "$work"
