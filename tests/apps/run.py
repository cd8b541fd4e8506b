#!/usr/bin/env python3
"""Runs one application's journeys and VulnLab exploits; prints a JSON report.

  run.py APP [--so velk.so --velk-rules BIN --rules SRC --opts-dir DIR]
             [--full] [--report FILE] [--keep]

Without --so the application runs unprotected: journeys must pass and every
exploit must work (which proves the exploits are real). With the extension:
  1. install wizard, journeys, VulnLab intended uses in block mode: all pass,
     and no verdict of the common recognizer (4) is logged;
  2. every exploit: 403, payload absent, blocking verdict in the log;
  3. the journeys again in log mode: no verdict of the common recognizer
     (without the extension: the journeys again, unprotected).
Exit status 0 when all of that holds.
"""

import argparse
import collections
import json
import os
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import vulnlab  # noqa: E402
from harness import Browser, Failure, Stack, Velk, read_calls, read_verdicts  # noqa: E402

COMMON = 4


def load_app(name, stack):
    if name == "dokuwiki":
        from dokuwiki import DokuWiki
        return DokuWiki(stack)
    if name == "mediawiki":
        from mediawiki import MediaWiki
        return MediaWiki(stack)
    if name == "wordpress":
        from wordpress import WordPress
        return WordPress(stack)
    if name == "roundcube":
        from roundcube import Roundcube
        return Roundcube(stack)
    raise SystemExit("unknown application " + name)


def by_recognizer(verdicts):
    c = collections.Counter(str(v.get("recognizer")) for v in verdicts)
    return dict(sorted(c.items()))


def common_verdicts(verdicts):
    return [v for v in verdicts if v.get("recognizer") == COMMON]


def start(stack, app, mode=None):
    stack.start_fpm(mode=mode)
    if stack.nginx is None:
        stack.start_nginx(app.root, extra=vulnlab.attacker_location(stack) + getattr(app, "nginx_extra", ""))


def run_journeys(app, b, tag, full, phase):
    """Runs the selected journeys; returns their names. Raises on a failure."""
    done = []
    app.login(b)
    for name, fn, quick in app.journeys():
        if quick or full:
            t = time.monotonic()
            try:
                fn(b, tag)
            except Failure as e:
                raise Failure("[%s %s] journey %s: %s" % (app.name, phase, name, e))
            done.append((name, round(time.monotonic() - t, 2)))
    app.logout(b)
    return done


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("app")
    ap.add_argument("--so")
    ap.add_argument("--velk-rules")
    ap.add_argument("--rules")
    ap.add_argument("--opts-dir")
    ap.add_argument("--forms")
    ap.add_argument("--full", action="store_true", default=os.environ.get("VELK_APPS_FULL") == "1")
    ap.add_argument("--report")
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--work-root", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "apps-work"),
        help="where the temporary application directories are made")
    a = ap.parse_args()

    velk = Velk("block" if a.so else "none", a.so, a.velk_rules, a.rules, a.opts_dir, a.forms)
    stack = Stack(a.app, velk, os.path.abspath(a.work_root), keep=a.keep)
    app = load_app(a.app, stack)
    report = {"app": a.app, "protected": velk.active, "full": a.full, "phases": {}}
    ok = True
    try:
        app.prepare()
        start(stack, app)
        b = Browser(stack.base)
        app.install(b)
        journeys = run_journeys(app, b, "b1", a.full, "block" if velk.active else "none")
        b2 = Browser(stack.base)
        uses = vulnlab.intended(b2, app.vulnlab_url) if app.vulnlab_url else []
        v = read_verdicts(stack.verdict_log)
        report["phases"]["journeys"] = {
            "mode": velk.mode, "journeys": journeys, "requests": b.requests,
            "hooked": read_calls(stack.calls_log),
            "vulnlab_intended_uses": uses, "vulnlab_requests": b2.requests,
            "verdicts_by_recognizer": by_recognizer(v)}
        if common_verdicts(v):
            raise Failure("false positives in %s mode: %s" % (velk.mode, common_verdicts(v)))

        b3 = Browser(stack.base)
        res = vulnlab.exploits(stack, b3, app.vulnlab_url, stack.path(app.outside),
                               getattr(app, "blocked_status", (403,))) if app.vulnlab_url else []
        report["phases"]["exploits"] = {"mode": velk.mode, "results": res,
                                        "stopped": sum(1 for r in res if not r["payload_ran"]),
                                        "total": len(res)}

        # The journeys again (a site is used more than once): in log mode
        # under the extension, unprotected as before without it.
        phase = "log" if velk.active else "none"
        start(stack, app, mode="log" if velk.active else None)
        b4 = Browser(stack.base)
        journeys = run_journeys(app, b4, "l1", a.full, phase + " again")
        if app.vulnlab_url:
            vulnlab.intended(b4, app.vulnlab_url)
        v = read_verdicts(stack.verdict_log)
        report["phases"]["again"] = {"mode": phase, "journeys": journeys, "requests": b4.requests,
                                     "hooked": read_calls(stack.calls_log),
                                     "verdicts_by_recognizer": by_recognizer(v),
                                     "rules": sorted({x.get("rule_id") for x in v})}
        if common_verdicts(v):
            raise Failure("common-recognizer verdicts in log mode: %s" % common_verdicts(v)[:10])
    except Exception as e:
        ok = False
        report["error"] = str(e) if isinstance(e, Failure) else traceback.format_exc()
        report["workdir"] = stack.dir
        if not a.keep:
            for f in ("php-error.log", "fpm-error.log", "nginx-error.log"):
                p = stack.path(f)
                if os.path.exists(p):
                    with open(p, errors="replace") as fh:
                        report.setdefault("logs", {})[f] = fh.read()[-3000:]
            for f in sorted(os.listdir(stack.dir)):
                if f.startswith("verdicts"):
                    report.setdefault("verdict_logs", {})[f] = read_verdicts(stack.path(f))[-20:]
    finally:
        stack.close()
    out = json.dumps(report, indent=1)
    if a.report:
        with open(a.report, "w") as f:
            f.write(out + "\n")
    print(out)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
