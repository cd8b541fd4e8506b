#!/usr/bin/env python3
"""CPU time per request of the application journeys, with and without the
extension, in one sitting.

  bench/apps_cpu.py --velk-rules build/dev/velk_rules [--apps dokuwiki,...]
                    [--rounds 5] [--build-dir build/apps-bench]

Each application is installed once and served by two php-fpm pools behind
one nginx: one without the extension (the floor), one with it in block mode.
A request goes to the pool its X-Velk-Pool header names. Every round runs
each journey once on each pool, alternating which goes first; round 0 warms
OPcache and is not counted. CPU time is the pools' workers' scheduler time
(/proc/PID/task/*/schedstat), so nginx, the client and MariaDB are left out.
The extension's pool runs the starter rules in the flat form (.rules.v2),
then in the region-dump form (.rules/.rulesdump), then in the region-dump
form without the rules the flat form cannot express, restarted between them.
Prints a Markdown table: microseconds of CPU per request and the ratio
against the floor measured in the same rounds.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "apps"))

import vulnlab  # noqa: E402
from harness import Browser, Stack, Velk  # noqa: E402
from run import load_app  # noqa: E402


# The extension's rule sets, one after the other: the flat form, the region
# dump, and the region dump without the rules the flat form left out.
VARIANTS = ("flat", "dump", "dump-same")
REFUSED = re.compile(r"^(?P<file>[^:]+):\d+:\d+: error: rule (?P<id>\d+) cannot be made exact in flat form")


def drop_rule(path, rule_id):
    """Removes one rule (its entry, its group membership, its tests) from a source file."""
    with open(path) as f:
        lines = f.read().split("\n")
    out, skip = [], False
    for line in lines:
        if re.match(r"^  - id: %s\s*$" % rule_id, line):
            skip = True
            continue
        if skip and (re.match(r"^  - ", line) or re.match(r"^\S", line)):
            skip = False
        if skip or re.search(r"chain: %s\}" % rule_id, line):
            continue
        out.append(re.sub(r"(rules: \[.*?)\b%s\b,? ?" % rule_id, r"\1", line)
                   if line.lstrip().startswith("rules: [") else line)
    with open(path, "w") as f:
        f.write("\n".join(out))


def install_rules(velk_rules, opts, work, forms, drop=()):
    """Compiles the starter rules in one form and installs them.

    Returns (error text or None, ids of rules left out). The flat form cannot
    express every rule (docs/RULES.md lists what it refuses); for the flat
    measurement those rules are left out of a copy of the source, and `drop`
    leaves the same ones out of a region-dump set to compare like with like.
    """
    src = os.path.join(work, "rules-" + forms)
    shutil.rmtree(src, ignore_errors=True)
    shutil.copytree(os.path.join(ROOT, "rules"), src)
    for rid in drop:
        for f in os.listdir(src):
            if f.endswith(".yaml"):
                drop_rule(os.path.join(src, f), rid)
    dropped = list(drop)
    for _ in range(20):
        r = subprocess.run(["cmake", "-DVELK_RULES=" + velk_rules, "-DSRC=" + src,
                            "-DOUT=" + os.path.join(work, "compiled-" + forms), "-DROOT=" + opts,
                            "-DFORMS=" + forms, "-P", os.path.join(ROOT, "tests", "apps", "install_rules.cmake")],
                           capture_output=True, text=True)
        if r.returncode == 0:
            return None, dropped
        refused = [m for m in map(REFUSED.match, (r.stdout + r.stderr).splitlines()) if m]
        if forms != "flat" or not refused:
            return (r.stdout + r.stderr).strip(), dropped
        for m in refused:
            # Only ever edit the copy.
            drop_rule(os.path.join(src, os.path.basename(m.group("file"))), m.group("id"))
            dropped.append(int(m.group("id")))
    return "too many refused rules", dropped


def measure(stack, app, pool, browser, fn, tag):
    before_cpu, before_req = stack.fpm_cpu_ns(pool), browser.requests
    fn(browser, tag)
    return stack.fpm_cpu_ns(pool) - before_cpu, browser.requests - before_req


def bench_app(name, so, velk_rules, opts, rounds, work_root):
    stack = Stack(name, Velk(), work_root)
    stack.count_calls = False
    app = load_app(name, stack)
    rows = {}
    try:
        app.prepare()
        stack.start_fpm()
        stack.start_nginx(app.root, extra=vulnlab.attacker_location(stack) + getattr(app, "nginx_extra", ""),
                          pools=("app", "ext"))
        app.install(Browser(stack.base))
        flat_dropped = []
        for form in VARIANTS:
            err, dropped = install_rules(velk_rules, opts, stack.dir, form.split("-")[0],
                                         flat_dropped if form == "dump-same" else ())
            if form == "flat":
                flat_dropped = dropped
            if dropped:
                rows[("dropped", form)] = dropped
            if err:
                lines = [l for l in err.splitlines() if "error:" in l] or err.splitlines()
                rows[("*", form)] = lines[0].strip()
                continue
            stack.start_fpm(pool="ext", velk=Velk("block", so))
            browsers = {"app": Browser(stack.base), "ext": Browser(stack.base, headers={"X-Velk-Pool": "ext"})}
            for b in browsers.values():
                app.login(b)
            for rnd in range(rounds + 1):
                order = ("app", "ext") if rnd % 2 == 0 else ("ext", "app")
                for jname, fn, quick in app.journeys():
                    if not quick:
                        continue
                    for pool in order:
                        ns, n = measure(stack, app, pool, browsers[pool], fn,
                                                        "%s%s%d" % (form[0] + form[-1], pool[0], rnd))
                        if rnd == 0:
                            continue
                        key = (jname, form, pool)
                        t = rows.setdefault(key, [0, 0])
                        t[0] += ns
                        t[1] += n
            for b in browsers.values():
                app.logout(b)
    finally:
        stack.close()
    return app, rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--apps", default="dokuwiki,mediawiki,wordpress")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "apps-bench"))
    ap.add_argument("--velk-rules", required=True)
    a = ap.parse_args()
    build = os.path.abspath(a.build_dir)
    opts = os.path.join(build, "opts")
    so = os.path.join(build, "ext", "modules", "velk.so")
    if not os.path.exists(so):
        subprocess.run([os.path.join(ROOT, "php", "build.sh"), build, opts + "/"], check=True,
                       stdout=subprocess.DEVNULL)
    print("| application | journey | requests/round | flat: floor µs/req | flat: with extension "
          "µs/req (ratio) | dump: floor | dump: with extension (ratio) | dump, same rules as flat: "
          "floor | dump, same rules as flat: with extension (ratio) |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    for name in a.apps.split(","):
        app, rows = bench_app(name, so, os.path.abspath(a.velk_rules), opts, a.rounds,
                              os.path.join(build, "work"))
        for form in VARIANTS:
            if ("dropped", form) in rows:
                print("| %s | (%s without rules %s, which the flat form cannot express) | | | | | | | |"
                      % (name, form, ", ".join(map(str, sorted(set(rows[("dropped", form)]))))))
            if ("*", form) in rows:
                print("| %s | (%s not measured: %s) | | | | | | | |" % (name, form, rows[("*", form)]))
        for jname, fn, quick in app.journeys():
            if not quick:
                continue
            cells, n = [], 0
            for form in VARIANTS:
                floor, ext = rows.get((jname, form, "app")), rows.get((jname, form, "ext"))
                if not floor or not ext or not floor[1] or not ext[1]:
                    cells += ["-", "-"]
                    continue
                f_us = floor[0] / floor[1] / 1000.0
                e_us = ext[0] / ext[1] / 1000.0
                n = floor[1] // a.rounds
                cells += ["%.0f" % f_us, "%.0f (%.3f)" % (e_us, e_us / f_us)]
            print("| %s | %s | %d | %s |" % (name, jname, n, " | ".join(cells)))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
