#!/usr/bin/env python3
"""What a WordPress page costs with the extension, in user-space
instructions of the php-fpm worker, and what ModSecurity v3 with the OWASP
Core Rule Set costs for the same request, in one sitting.

  bench/wp_page.py --velk-rules build-rel/velk_rules --modsec build-rel/modsec_request
                   [--rounds 5] [--requests 50] [--build-dir build/wp-bench]

WordPress (Debian's package, installed as the application tests do,
tests/apps/) is served by two php-fpm pools of one worker each behind one
nginx, with OPcache: "app" without the extension (the floor), "ext" with it
in block mode on the starter rules, first in the flat form, then in the
region-dump form. Pages: the front page (anonymous) and the dashboard
(/wp-admin/, logged in). Each round sends `requests` requests of a page to
each pool in turn (the order alternating between rounds) while
`perf stat -e instructions:u` counts the pool's worker; round 0 warms
OPcache and is not counted. The figure is the median over the rounds of
instructions per request, and the extra instructions against the floor of
the same round.

The peer: modsec_request (bench/modsec_request.cpp) feeds the same request
(method, URI, the client's headers and cookies) through ModSecurity with
Debian's CRS (crs-setup.conf and every rule file, paranoia level 1, rule
engine on), request phases and logging, and counts its instructions per
transaction. The last columns are ModSecurity's instructions over the
extension's extra instructions for the page.
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "apps"))
sys.path.insert(0, HERE)

import vulnlab  # noqa: E402
from apps_cpu import install_rules  # noqa: E402
from harness import Browser, Stack, Velk  # noqa: E402
from run import load_app  # noqa: E402

MODSEC_CONF = """SecRuleEngine On
SecRequestBodyAccess On
SecResponseBodyAccess Off
SecAuditEngine Off
Include /etc/modsecurity/crs/crs-setup.conf
Include /usr/share/modsecurity-crs/rules/*.conf
"""

PAGES = (("front page", "/", False), ("dashboard", "/wp-admin/", True))


def worker_instructions(pid, fn):
    """User-space instructions of process pid while fn runs."""
    p = subprocess.Popen(["perf", "stat", "-x,", "-e", "instructions:u", "-p", str(pid)],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    time.sleep(0.3)  # let perf attach before the first request
    try:
        fn()
    finally:
        p.send_signal(signal.SIGINT)
        _, err = p.communicate(timeout=30)
    for line in err.splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[2].startswith("instructions"):
            return int(fields[0])
    raise RuntimeError("perf stat gave no count: " + err.strip())


def request_file(path, stack, browser, uri):
    """The request as the harness's client sends it, for modsec_request."""
    host = stack.base.split("//", 1)[1]
    cookies = "; ".join("%s=%s" % (c.name, c.value) for c in browser.jar)
    lines = ["GET " + uri, "Host: " + host, "User-Agent: Mozilla/5.0 (velk app journey)",
             "Accept-Encoding: identity", "Connection: close"]
    if cookies:
        lines.append("Cookie: " + cookies)
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--requests", type=int, default=50)
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "wp-bench"))
    ap.add_argument("--velk-rules", required=True)
    ap.add_argument("--modsec", required=True, help="the modsec_request program")
    ap.add_argument("--profile", action="store_true",
                    help="also sample the extension's worker with perf record on each page and print "
                         "its hottest symbols")
    a = ap.parse_args()
    build = os.path.abspath(a.build_dir)
    opts = os.path.join(build, "opts")
    so = os.path.join(build, "ext", "modules", "velk.so")
    if not os.path.exists(so):
        subprocess.run([os.path.join(ROOT, "php", "build.sh"), build, opts + "/"], check=True,
                       stdout=subprocess.DEVNULL)

    stack = Stack("wordpress", Velk(), os.path.join(build, "work"))
    stack.count_calls = False
    app = load_app("wordpress", stack)
    counts = {}  # (page, form, pool) -> [instructions per request of each round]
    modsec = {}
    try:
        app.prepare()
        stack.start_fpm(workers=1)
        stack.start_nginx(app.root, extra=vulnlab.attacker_location(stack) + getattr(app, "nginx_extra", ""),
                          pools=("app", "ext"))
        app.install(Browser(stack.base))
        for form in ("flat", "dump"):
            err, dropped = install_rules(os.path.abspath(a.velk_rules), opts, stack.dir, form)
            if err or dropped:
                raise SystemExit("the starter rules did not install whole in %s form: %s %s"
                                 % (form, err or "", dropped))
            stack.start_fpm(pool="ext", workers=1, velk=Velk("block", so))
            browsers = {}
            for pool in ("app", "ext"):
                hdrs = {} if pool == "app" else {"X-Velk-Pool": "ext"}
                anon, user = Browser(stack.base, headers=hdrs), Browser(stack.base, headers=hdrs)
                app.login(user)
                browsers[pool] = {False: anon, True: user}
            for rnd in range(a.rounds + 1):
                order = ("app", "ext") if rnd % 2 == 0 else ("ext", "app")
                for page, uri, logged_in in PAGES:
                    for pool in order:
                        b = browsers[pool][logged_in]
                        (worker,) = stack.fpm_workers(pool)

                        def run(b=b, uri=uri):
                            for _ in range(a.requests):
                                r = b.get(uri)
                                if r.status != 200:
                                    raise SystemExit("%s answered %d (%s form, pool %s)" % (uri, r.status, form, pool))

                        n = worker_instructions(worker, run)
                        if rnd > 0:
                            counts.setdefault((page, form, pool), []).append(n / a.requests)
            if a.profile:
                for page, uri, logged_in in PAGES:
                    (worker,) = stack.fpm_workers("ext")
                    data = os.path.join(stack.dir, "perf-%s.data" % form)
                    p = subprocess.Popen(["perf", "record", "-q", "--call-graph", "dwarf,16384", "-o", data,
                                          "-p", str(worker)],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    time.sleep(0.3)
                    for _ in range(a.requests):
                        browsers["ext"][logged_in].get(uri)
                    p.send_signal(signal.SIGINT)
                    p.wait(timeout=60)
                    for sort, n in (("dso", 8), ("dso,symbol", 25), ("engine", 30)):
                        # "engine": the extension's functions with what they call.
                        args = (["--children", "--sort", "symbol", "-g", "none"] if sort == "engine"
                                else ["--no-children", "--sort", sort, "-g", "none"])
                        rep = subprocess.run(["perf", "report", "-i", data, "--stdio"] + args,
                                             capture_output=True, text=True).stdout
                        top = [l.rstrip() for l in rep.splitlines() if l.strip() and not l.startswith("#")
                               and (sort != "engine" or "velk" in l or "match" in l or "pcre" in l)][:n]
                        print("profile, %s form, %s, by %s:\n%s" % (form, page, sort, "\n".join(top)),
                              file=sys.stderr)
            if form == "flat":
                conf = os.path.join(stack.dir, "modsec.conf")
                with open(conf, "w") as f:
                    f.write(MODSEC_CONF)
                for page, uri, logged_in in PAGES:
                    req = os.path.join(stack.dir, "request-%s.txt" % page.replace(" ", "-"))
                    request_file(req, stack, browsers["app"][logged_in], uri)
                    out = subprocess.run([os.path.abspath(a.modsec), conf, req, "200"], check=True,
                                         capture_output=True, text=True).stdout.split()
                    modsec[page] = float(out[1])
            for b in browsers.values():
                app.logout(b[True])
    finally:
        stack.close()

    print("| page | floor instr/request | flat: extra instr (%) | dump: extra instr (%) | "
          "ModSecurity + CRS instr/request | ModSecurity / flat extra | ModSecurity / dump extra |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for page, _, _ in PAGES:
        cells, extras = [], {}
        floor_all = []
        for form in ("flat", "dump"):
            floor = counts[(page, form, "app")]
            ext = counts[(page, form, "ext")]
            extra = statistics.median(e - f for e, f in zip(ext, floor))
            floor_all += floor
            extras[form] = extra
            cells.append("%.0f (%.2f %%)" % (extra, 100.0 * extra / statistics.median(floor)))
        ms = modsec[page]
        ratios = ["%.2f" % (ms / extras[f]) if extras[f] > 0 else "-" for f in ("flat", "dump")]
        print("| %s | %.0f | %s | %.0f | %s |" % (page, statistics.median(floor_all), " | ".join(cells), ms,
                                                   " | ".join(ratios)))


if __name__ == "__main__":
    main()
