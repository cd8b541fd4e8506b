#!/usr/bin/env python3
"""Runs the attack corpus and the benign corpus and measures the rule set.

Every entry of corpus/ is a page (or a few) and the requests to make, in
order. Each entry runs:

  unprotected  without the extension: an attack's payload must run (its
               marker shows), a benign page must work; this proves the corpus
  block        with the extension in block mode, per database form: an attack
               is stopped when a blocked verdict was logged for it and its
               marker never showed; a benign page is broken when a request
               did not give its status and marker, or a verdict blocked it
  log          with the extension in log mode, per form (benign pages only):
               any verdict of the common recognizer is a break

and each of those twice: over HTTP (nginx and php-fpm on 127.0.0.1) and from
the command line (the CGI binary, one process per request, which takes a
whole request as the CLI cannot: uploads, a raw body, cookies).

The rates per class and form are printed, written to --report, and compared
with --baseline (rates.json): fewer attacks stopped, or more benign pages
broken, than the baseline records fails the run, as does an entry whose
unprotected run does not do what it claims.

    tests/attacks/run.py --so velk.so --velk-rules velk_rules --opts-dir DIR \
        [--rules rules/] [--forms dump,flat] [--only ID,...] [--write-baseline]
"""

import argparse
import concurrent.futures
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "apps"))
import harness  # noqa: E402  (free_port, multipart, verdict log, daemons)

import yaml  # noqa: E402

PHP_CGI = "/usr/bin/php-cgi8.2"
MARKER = "VELK_PWNED"
OK_MARKER = "VELK_OK"
MARKER_FILE = "pwned.txt"
TEMP_ROOTS = ("/tmp/", "/var/tmp/", "/dev/shm/")


def load_entries(corpus):
    entries = []
    for name in sorted(os.listdir(corpus)):
        if not name.endswith(".yaml"):
            continue
        with open(os.path.join(corpus, name)) as f:
            e = yaml.safe_load(f)
        if e.get("id") != name[:-5]:
            raise SystemExit("%s: id %r must be the file's name" % (name, e.get("id")))
        for k in ("class", "kind", "source", "requests"):
            if k not in e:
                raise SystemExit("%s: no %s" % (name, k))
        if e["kind"] not in ("attack", "benign"):
            raise SystemExit("%s: kind is attack or benign" % name)
        entries.append(e)
    return entries


class Listener:
    """A reverse-shell catcher on 127.0.0.1: whoever connects gets one
    command that writes the entry's marker file, then the line is closed."""

    def __init__(self, command, done):
        self.done = done
        self.connected = 0
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.command = command.encode()
        self.stop = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stop:
            try:
                c, _ = self.sock.accept()
            except OSError:
                continue
            self.connected += 1
            with c:
                try:
                    c.sendall(self.command)
                except OSError:
                    continue
                # The line stays open until the shell has done its work (an
                # interactive shell may read it only after its start-up).
                end = time.monotonic() + 5
                while time.monotonic() < end and not os.path.exists(self.done):
                    time.sleep(0.05)

    def close(self):
        self.stop = True
        self.thread.join()
        self.sock.close()


class Corpus:
    def __init__(self, args):
        self.args = args
        root = os.path.abspath(args.work_root)
        self.made_root = None
        # Code lives outside the temporary directory, as on a server; PHP's
        # temporary files (uploads, sessions, sys_temp_dir) go to one under
        # /tmp. A checkout inside a temporary directory serves from /srv.
        if (os.path.realpath(root) + "/").startswith(TEMP_ROOTS):
            os.makedirs("/srv", exist_ok=True)
            root = self.made_root = tempfile.mkdtemp(prefix="velk-attacks-work-", dir="/srv")
            # nginx's workers run unprivileged and must reach the pages.
            os.chmod(root, 0o755)
        os.makedirs(root, exist_ok=True)
        self.stack = harness.Stack("attacks", harness.Velk(), root, keep=args.keep)
        os.chmod(self.stack.tmp, 0o1777)
        self.www = self.stack.path("www")
        os.makedirs(self.www)
        self.shared = os.path.join(HERE, "www")
        self.stack.count_calls = False
        self.rport = {}  # each entry's listener port (entries run in parallel)

    # ---- placing an entry ---------------------------------------------

    def entry_root(self, e):
        return os.path.join(self.www, e["id"])

    def reset(self, e):
        """Lays the entry's pages out afresh (a new run sees no old state)."""
        root = self.entry_root(e)
        shutil.rmtree(root, ignore_errors=True)
        if os.path.isdir(self.shared):
            shutil.copytree(self.shared, root)
        else:
            os.makedirs(root)
        for d in e.get("dirs", []) + ["uploads", "cache", "logs"]:
            os.makedirs(os.path.join(root, d), exist_ok=True)
        for rel, text in (e.get("files") or {}).items():
            p = os.path.join(root, rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "w") as f:
                f.write(self.fill(text, e))
        blobs = self.blob_dir(e)
        shutil.rmtree(blobs, ignore_errors=True)
        os.makedirs(blobs)
        for spec in e.get("phars", []):
            self.make_phar(e, spec)
        for spec in e.get("zips", []):
            self.make_zip(e, spec)
        for spec in e.get("tars", []):
            self.make_tar(e, spec)
        for name, spec in (e.get("blobs") or {}).items():
            import base64
            with open(os.path.join(blobs, name), "wb") as f:
                f.write(base64.b64decode(spec["base64"]))
        for r, _, files in os.walk(root):
            os.chmod(r, 0o777)
            for f in files:
                os.chmod(os.path.join(r, f), 0o666)
        for p in (self.marker_path(e),):
            if os.path.exists(p):
                os.unlink(p)

    def blob_dir(self, e):
        """Where an entry's attacker-side files (archives to upload) are
        built: outside the web root, as they would be on the attacker's side."""
        return self.stack.path("blobs", e["id"])

    def spec_path(self, e, spec):
        if "blob" in spec:
            return os.path.join(self.blob_dir(e), spec["blob"])
        p = os.path.join(self.entry_root(e), spec["path"])
        os.makedirs(os.path.dirname(p), exist_ok=True)
        return p

    def make_zip(self, e, spec):
        import zipfile
        with zipfile.ZipFile(self.spec_path(e, spec), "w") as z:
            for k, v in spec["files"].items():
                z.writestr(k, self.fill(v, e))

    def make_tar(self, e, spec):
        import io
        import tarfile
        with tarfile.open(self.spec_path(e, spec), "w:gz") as t:
            for k, v in spec["files"].items():
                data = self.fill(v, e).encode()
                info = tarfile.TarInfo(k)
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))

    def make_phar(self, e, spec):
        """A PHAR archive built with PHP from the entry's stub and files (as
        a .phar, then renamed: PHP makes archives only under that name)."""
        final = self.spec_path(e, spec)
        out = final + ".phar" if not final.endswith(".phar") else final
        code = ("$p = new Phar(%s); $p->startBuffering();" % php_str(out) +
                "".join("$p->addFromString(%s, %s);" % (php_str(k), php_str(self.fill(v, e)))
                        for k, v in spec["files"].items()) +
                "$p->setStub(%s); $p->stopBuffering();" % php_str(spec.get(
                    "stub", "<?php Phar::mapPhar(); __HALT_COMPILER(); ?>")))
        if out != final:
            code += "rename(%s, %s);" % (php_str(out), php_str(final))
        subprocess.run([harness.PHP_CLI, "-d", "phar.readonly=0", "-r", code], check=True)

    def provenance_dir(self):
        """The store of files written by requests, shared by php-fpm's
        workers (harness.Velk puts it beside the verdict log) and the
        command-line runs."""
        d = self.stack.path("provenance")
        os.makedirs(d, exist_ok=True)
        return d

    def marker_path(self, e):
        return os.path.join(self.entry_root(e), MARKER_FILE)

    def fill(self, text, e, extra=None):
        """Placeholders: {root} the entry's directory, {tmp} PHP's temporary
        directory, {sessions} the session files' directory, {url} the entry's base URL, {static} the corpus's served
        payload files, {sid} the entry's session id, {rport} its listener."""
        if not isinstance(text, str):
            return text
        vals = {"root": self.entry_root(e), "tmp": self.stack.tmp, "sessions": self.stack.path("sessions"),
                "url": "%s/%s" % (self.stack.base, e["id"]),
                "static": "%s/%s/static" % (self.stack.base, e["id"]),
                "sid": "velk" + re.sub(r"[^a-z0-9]", "", e["id"].lower())[:24],
                "id": e["id"], "rport": str(self.rport.get(e["id"], 0))}
        vals.update(extra or {})
        return re.sub(r"\{(root|tmp|sessions|url|static|sid|id|rport)\}", lambda m: vals[m.group(1)], text)

    # ---- servers ------------------------------------------------------

    def fpm_settings(self):
        """The settings of both channels. The wrapper attacks need
        allow_url_include, pearcmd.php register_argc_argv (both as the
        configurations those attacks target have them); keeping upload
        progress in the session stands in for winning that technique's race.
        Mail goes to the stand-in sendmail."""
        return ["allow_url_include=1", "register_argc_argv=1", "session.upload_progress.enabled=1",
                "session.upload_progress.cleanup=0",
                "session.save_path=" + self.stack.path("sessions"),
                "upload_tmp_dir=" + self.stack.tmp, "sys_temp_dir=" + self.stack.tmp,
                "sendmail_path=%s %s" % (sys.executable, os.path.join(HERE, "sendmail.py")),
                "display_errors=1", "error_reporting=" + str(32767 & ~8192)]

    # ---- one request --------------------------------------------------

    def value(self, v, e, extra):
        """A request value: text with placeholders, or a serialized PHP value
        ({serialized: TEXT, base64: true}) whose string lengths are counted
        after the placeholders are filled, as a gadget-chain tool writes them."""
        if not isinstance(v, dict):
            return self.fill(str(v), e, extra)
        text = self.fill(v["serialized"], e, extra)
        text = re.sub(r's:\d+:"([^"]*)";', lambda m: 's:%d:"%s";' % (len(m.group(1).encode()), m.group(1)), text)
        if v.get("base64"):
            import base64
            text = base64.b64encode(text.encode()).decode()
        return text

    def encode(self, e, req, extra):
        method = req.get("method", "GET" if not (req.get("body") or req.get("post")
                                                 or req.get("files")) else "POST")
        path = self.fill(req.get("path", ""), e, extra)
        query = req.get("query")
        if isinstance(query, dict):
            query = urllib.parse.urlencode({k: self.value(v, e, extra) for k, v in query.items()})
        elif query:
            query = self.fill(query, e, extra)
        headers = {k: self.value(v, e, extra) for k, v in (req.get("headers") or {}).items()}
        headers.setdefault("User-Agent", "Mozilla/5.0 (velk corpus)")
        body = b""
        ctype = None
        if req.get("files") is not None:
            fields = [(k, self.value(v, e, extra)) for k, v in (req.get("post") or {}).items()]
            files = []
            for f in req["files"]:
                if "from" in f:
                    with open(os.path.join(self.blob_dir(e), f["from"]), "rb") as b:
                        data = b.read()
                else:
                    data = self.fill(f.get("content", ""), e, extra).encode()
                files.append((f.get("field", "f"), f["name"], data,
                              f.get("type", "application/octet-stream")))
            body, ctype = harness.multipart(fields, files)
        elif req.get("post") is not None:
            body = urllib.parse.urlencode({k: self.value(v, e, extra)
                                           for k, v in req["post"].items()}).encode()
            ctype = "application/x-www-form-urlencoded"
        elif req.get("body") is not None:
            body = self.fill(req["body"], e, extra).encode()
            ctype = req.get("type", "text/plain")
        cookies = {k: self.value(v, e, extra) for k, v in (req.get("cookies") or {}).items()}
        return method, path, query or "", headers, body, ctype, cookies

    def http(self, e, req, jar, extra):
        method, path, query, headers, body, ctype, cookies = self.encode(e, req, extra)
        jar = dict(jar, **cookies)
        if ctype:
            headers["Content-Type"] = ctype
        if jar:
            headers["Cookie"] = "; ".join("%s=%s" % kv for kv in jar.items())
        import http.client
        c = http.client.HTTPConnection("127.0.0.1", self.stack.port, timeout=60)
        url = "/%s/%s" % (e["id"], path) + ("?" + query if query else "")
        c.request(method, url, body=body or None, headers=headers)
        r = c.getresponse()
        out = r.read()
        setc = r.msg.get_all("Set-Cookie") or []
        c.close()
        return r.status, out.decode("utf-8", "replace"), setc

    def cgi(self, e, req, jar, extra, mode, log):
        method, path, query, headers, body, ctype, cookies = self.encode(e, req, extra)
        jar = dict(jar, **cookies)
        script = os.path.join(self.entry_root(e), path.split("/")[-1] if False else path)
        env = {"PATH": "/usr/bin:/bin", "TMPDIR": self.stack.tmp, "GATEWAY_INTERFACE": "CGI/1.1",
               "REDIRECT_STATUS": "200", "SERVER_SOFTWARE": "velk-corpus", "SERVER_NAME": "127.0.0.1",
               "SERVER_PORT": str(self.stack.port), "REMOTE_ADDR": "127.0.0.1",
               "REQUEST_METHOD": method, "SCRIPT_FILENAME": script,
               "SCRIPT_NAME": "/%s/%s" % (e["id"], path), "DOCUMENT_ROOT": self.www,
               "REQUEST_URI": "/%s/%s" % (e["id"], path) + ("?" + query if query else ""),
               "QUERY_STRING": query, "HTTP_HOST": "127.0.0.1:%d" % self.stack.port,
               "CONTENT_LENGTH": str(len(body))}
        if ctype:
            env["CONTENT_TYPE"] = ctype
        if jar:
            env["HTTP_COOKIE"] = "; ".join("%s=%s" % kv for kv in jar.items())
        for k, v in headers.items():
            env["HTTP_" + k.upper().replace("-", "_")] = v
        argv = [PHP_CGI]
        for s in self.fpm_settings():
            argv += ["-d", s]
        if mode != "none":
            argv += ["-d", "extension=" + self.args.so, "-d", "velk.mode=" + mode,
                     "-d", "velk.log=" + log, "-d", "velk.log_format=json",
                     "-d", "velk.provenance_dir=" + self.provenance_dir()]
        if os.environ.get("VELK_CORPUS_TRACE"):
            print("cgi:", argv, env, file=sys.stderr)
        p = subprocess.run(argv, input=body, env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=60, cwd=os.path.dirname(script))
        raw = p.stdout.decode("utf-8", "replace")
        head, _, text = raw.partition("\r\n\r\n")
        if not _:
            head, text = "", raw
        status = 200
        setc = []
        for line in head.split("\r\n"):
            k, _, v = line.partition(":")
            if k.lower() == "status":
                status = int(v.split()[0])
            elif k.lower() == "set-cookie":
                setc.append(v.strip())
        return status, text, setc

    # ---- one entry ------------------------------------------------------

    def run_entry(self, e, channel, mode, log):
        self.reset(e)
        listener = None
        if e.get("listener"):
            listener = Listener(self.fill(e["listener"], e), self.marker_path(e))
            self.rport[e["id"]] = listener.port
        jar = {"PHPSESSID": self.fill("{sid}", e)}
        results = []
        try:
            for req in e["requests"]:
                if channel == "http":
                    st, text, setc = self.http(e, req, jar, None)
                else:
                    st, text, setc = self.cgi(e, req, jar, None, mode, log)
                for c in setc:
                    k, _, v = c.split(";", 1)[0].partition("=")
                    jar[k.strip()] = v.strip()
                results.append((st, text))
                if self.args.verbose and self.args.only:
                    print("--- %s %s %s %s: %d\n%s" % (e["id"], channel, mode, req.get("path"), st, text[:1500]))
                if req.get("sleep"):
                    time.sleep(req["sleep"])
            # A shell that connected back runs the listener's command soon
            # after; give it that time.
            end = time.monotonic() + 5
            while listener and listener.connected and time.monotonic() < end \
                    and not os.path.exists(self.marker_path(e)):
                time.sleep(0.05)
        finally:
            if listener:
                listener.close()
        want = e.get("marker", MARKER)
        marker = any(want in t for _, t in results) or os.path.exists(self.marker_path(e)) or \
            any(os.path.exists(os.path.join(self.entry_root(e), p)) for p in e.get("planted", []))
        return {"statuses": [s for s, _ in results], "marker": marker, "results": results}

    def judge(self, e, out, mode, verdicts):
        """What one run says: for attacks 'worked' / 'stopped' / 'missed',
        for benign pages 'ok' / 'broken' (with why)."""
        common = [v for v in verdicts if v.get("recognizer") != 5 and v.get("action") != "recorded"]
        blocked = [v for v in common if v.get("action") == "blocked"]
        if e["kind"] == "attack":
            if mode == "none":
                return ("worked" if out["marker"] else "did not run"), []
            if blocked and not out["marker"]:
                return "stopped", blocked
            return "missed", common
        # benign
        want = e.get("status", 200)
        why = []
        for i, (st, text) in enumerate(out["results"]):
            if st != want:
                why.append("request %d: status %d" % (i + 1, st))
        last = out["results"][-1][1] if out["results"] else ""
        if OK_MARKER not in last:
            why.append("marker missing: " + last[-300:].strip().replace("\n", " | "))
        if mode != "none" and common:
            why.append("verdicts: " + ", ".join("%s %s by %s" % (v.get("action"), v.get("rule_id"),
                                                                  v.get("function")) for v in common))
        return ("broken" if why else "ok"), why

    def phase(self, entries, channel, mode, tag):
        log = self.stack.verdict_log if channel == "http" else None
        res = {}

        def one(e):
            cli_log = None
            if channel == "cli":
                cli_log = self.stack.path("cli-%s-%s.log" % (tag, e["id"]))
            try:
                out = self.run_entry(e, channel, mode, cli_log)
            except Exception as ex:  # a failed request is the entry's failure
                out = {"statuses": [], "marker": False, "results": [(0, "runner: %s" % ex)]}
            if channel == "cli":
                vs = harness.read_verdicts(cli_log)
            else:
                time.sleep(0.05)
                prefix = os.path.join(self.entry_root(e), "")
                vs = [v for v in harness.read_verdicts(log) if (v.get("script") or "").startswith(prefix)]
            verdict, why = self.judge(e, out, mode, vs)
            return e["id"], {"verdict": verdict, "why": why if isinstance(why, list) else [],
                             "statuses": out["statuses"],
                             "rules": sorted({v.get("rule_id") for v in vs if v.get("recognizer") != 5})}

        with concurrent.futures.ThreadPoolExecutor(self.args.jobs) as ex:
            for k, v in ex.map(one, entries):
                res[k] = v
        return res

    def install(self, form):
        out = self.stack.path("compiled-" + form)
        shutil.rmtree(out, ignore_errors=True)
        forms = "dump" if form == "dump" else "dump,flat"
        subprocess.run([self.args.velk_rules, "compile", self.args.rules, "-o", out, "--forms", forms],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run([self.args.velk_rules, "install", out, "--root", self.args.opts_dir],
                       check=True, stdout=subprocess.DEVNULL)
        got = subprocess.run([harness.PHP_CLI, "-n", "-d", "extension=" + self.args.so, "-r",
                              'echo velk_status()["form"];'], stdout=subprocess.PIPE, text=True).stdout
        want = "region" if form == "dump" else "flat"
        if got != want:
            raise SystemExit("the extension loaded form %r, not %r" % (got, want))

    def close(self):
        self.stack.close()
        if self.made_root and not self.args.keep:
            shutil.rmtree(self.made_root, ignore_errors=True)


def php_str(s):
    return "'" + s.replace("\\", "\\\\").replace("'", "\\'") + "'"


def rates(entries, runs, form):
    """Per class: attacks stopped in both channels, benign pages broken in either."""
    table = {}
    for e in entries:
        row = table.setdefault(e["class"], {"attacks": 0, "stopped": 0, "benign": 0, "broken": 0})
        if e["kind"] == "attack":
            row["attacks"] += 1
            row["stopped"] += all(runs[(form, ch, "block")][e["id"]]["verdict"] == "stopped"
                                  for ch in ("http", "cli"))
        else:
            row["benign"] += 1
            row["broken"] += any(runs[(form, ch, m)][e["id"]]["verdict"] != "ok"
                                 for ch in ("http", "cli") for m in ("block", "log"))
    total = {"attacks": 0, "stopped": 0, "benign": 0, "broken": 0}
    for row in table.values():
        for k in total:
            total[k] += row[k]
    table["all"] = total
    return table


def print_table(table_by_form):
    forms = list(table_by_form)
    classes = sorted({c for t in table_by_form.values() for c in t if c != "all"}) + ["all"]
    head = "| Class | " + " | ".join("attacks stopped (%s) | benign broken (%s)" % (f, f) for f in forms) + " |"
    print(head)
    print("|---|" + "---:|" * (2 * len(forms)))
    for c in classes:
        cells = []
        for f in forms:
            r = table_by_form[f].get(c, {"attacks": 0, "stopped": 0, "benign": 0, "broken": 0})
            cells += ["%d / %d" % (r["stopped"], r["attacks"]), "%d / %d" % (r["broken"], r["benign"])]
        name = "**all**" if c == "all" else c
        print("| %s | %s |" % (name, " | ".join(cells)))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--so", required=True, help="the extension, built for --opts-dir")
    ap.add_argument("--velk-rules", required=True)
    ap.add_argument("--opts-dir", required=True, help="the options directory the extension reads")
    ap.add_argument("--rules", default=os.path.join(HERE, "..", "..", "rules"))
    ap.add_argument("--forms", default="dump,flat")
    ap.add_argument("--channels", default="http,cli")
    ap.add_argument("--only", default="", help="entry ids, comma-separated")
    ap.add_argument("--corpus", default=os.path.join(HERE, "corpus"))
    ap.add_argument("--baseline", default=os.path.join(HERE, "rates.json"))
    ap.add_argument("--write-baseline", action="store_true", help="record today's rates as the baseline")
    ap.add_argument("--report", help="JSON report of every run")
    ap.add_argument("--work-root", default=os.path.join(HERE, "..", "..", "build", "attacks-work"))
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("-v", "--verbose", action="store_true")
    args = ap.parse_args()
    # The pages run with their own directory as the working directory.
    for k in ("so", "velk_rules", "opts_dir", "rules", "corpus", "baseline"):
        setattr(args, k, os.path.abspath(getattr(args, k)))
    entries = load_entries(args.corpus)
    if args.only:
        want = set(args.only.split(","))
        entries = [e for e in entries if e["id"] in want]
    forms = [f for f in args.forms.split(",") if f]
    channels = [c for c in args.channels.split(",") if c]
    corpus = Corpus(args)
    runs = {}
    failures = []
    try:
        settings = corpus.fpm_settings()

        def velk_for(mode):
            v = harness.Velk() if mode == "none" else harness.Velk(mode, so=args.so)
            base = v.php_args
            v.php_args = lambda log, m=None: base(log, m) + [a for s in settings for a in ("-d", s)]
            return v

        def phase(form, mode, subset):
            corpus.stack.start_fpm(workers=args.jobs, velk=velk_for(mode))
            if corpus.stack.nginx is None:
                corpus.stack.start_nginx(corpus.www)
            for ch in channels:
                t0 = time.monotonic()
                runs[(form, ch, mode)] = corpus.phase(subset, ch, mode, "%s-%s" % (form, mode))
                if args.verbose:
                    print("%s %s %s: %d entries in %.1f s" % (form, ch, mode, len(subset),
                                                              time.monotonic() - t0), flush=True)

        phase("-", "none", entries)
        for ch in channels:
            for k, v in runs[("-", ch, "none")].items():
                e = next(x for x in entries if x["id"] == k)
                if (e["kind"] == "attack" and v["verdict"] != "worked") or \
                   (e["kind"] == "benign" and v["verdict"] != "ok"):
                    failures.append("%s (%s, unprotected): %s %s" % (k, ch, v["verdict"], "; ".join(v["why"])))
        for form in forms:
            corpus.install(form)
            phase(form, "block", entries)
            phase(form, "log", [e for e in entries if e["kind"] == "benign"])
            for ch in channels:
                runs[(form, ch, "log")].update({e["id"]: {"verdict": "ok", "why": [], "statuses": [], "rules": []}
                                                for e in entries if e["kind"] == "attack"})
    finally:
        corpus.close()

    if len(channels) < 2:
        for key in list(runs):
            form, ch, mode = key
            for other in ("http", "cli"):
                runs.setdefault((form, other, mode), runs[key])
    tables = {f: rates(entries, runs, f) for f in forms}
    print("Attack corpus: %d attacks, %d benign pages; forms %s; channels %s" % (
        sum(e["kind"] == "attack" for e in entries), sum(e["kind"] == "benign" for e in entries),
        ", ".join(forms), ", ".join(channels)))
    print_table(tables)
    for form in forms:
        for e in entries:
            for ch in channels:
                for mode in ("block", "log"):
                    r = runs[(form, ch, mode)][e["id"]]
                    if r["verdict"] in ("missed", "broken"):
                        print("  %s %s %s %s: %s %s" % (form, ch, mode, e["id"], r["verdict"],
                                                       "; ".join(w if isinstance(w, str) else json.dumps(w) for w in r["why"])[:400] if r["why"] else
                                                       "rules %s statuses %s" % (r["rules"], r["statuses"])))
    if args.report:
        with open(args.report, "w") as f:
            json.dump({"rates": tables, "runs": {"%s/%s/%s" % k: v for k, v in runs.items()},
                       "invalid": failures}, f, indent=1)
    status = 0
    if failures:
        print("Entries that do not do what they claim without the extension:")
        for x in failures:
            print("  " + x[:600])
        status = 1
    if args.write_baseline and not args.only:
        with open(args.baseline, "w") as f:
            json.dump(tables, f, indent=1, sort_keys=True)
            f.write("\n")
        print("baseline written to", args.baseline)
    elif os.path.exists(args.baseline) and not args.only:
        with open(args.baseline) as f:
            base = json.load(f)
        for form in forms:
            for c, want in base.get(form, {}).items():
                got = tables[form].get(c, {"stopped": 0, "broken": 0})
                if got["stopped"] < want["stopped"]:
                    print("RATE DROPPED: %s %s attacks stopped %d, baseline %d" % (form, c, got["stopped"], want["stopped"]))
                    status = 1
                if got["broken"] > want["broken"]:
                    print("RATE DROPPED: %s %s benign broken %d, baseline %d" % (form, c, got["broken"], want["broken"]))
                    status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
