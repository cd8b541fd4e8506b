"""Roundcube from Debian's package with SQLite, against a private Dovecot.

The webmail reads and sends mail as its users do: an IMAP server of its own
(Dovecot from Debian, on a free port of 127.0.0.1, one user whose INBOX holds
a message with an attachment), a stand-in mail server on 127.0.0.1 that
keeps what it is sent, and the package's tree copied into a private,
writable directory whose public_html is the document root.
"""

import email.utils
import json
import os
import re
import shutil
import sqlite3
import time
import urllib.parse

from harness import CODE_TEXT, Failure, free_port, pdf_bytes, png_bytes, port_open

TREE = "/var/lib/roundcube"
USER, PASSWORD = "alice@example.org", "journey-Pw-4242"

# A stand-in for the mail system: the smallest SMTP server that takes what
# Roundcube sends (it has no mail() transport) and appends each message, with
# its envelope, to a file.
SMTP = r"""
import socketserver, sys
port, out = int(sys.argv[1]), sys.argv[2]
class H(socketserver.StreamRequestHandler):
    def say(self, line):
        self.wfile.write(line.encode() + b"\r\n")
    def handle(self):
        self.say("220 journey ESMTP")
        env = []
        while True:
            line = self.rfile.readline()
            if not line:
                return
            cmd = line.strip().upper()
            if cmd.startswith((b"EHLO", b"HELO")):
                self.say("250-journey")
                self.say("250 8BITMIME")
            elif cmd.startswith((b"MAIL", b"RCPT")):
                env.append(line.strip())
                self.say("250 OK")
            elif cmd == b"DATA":
                self.say("354 go on")
                data = []
                while True:
                    l = self.rfile.readline()
                    if not l or l in (b".\r\n", b".\n"):
                        break
                    data.append(l[1:] if l.startswith(b"..") else l)
                with open(out, "ab") as f:
                    f.write(b"".join(e + b"\n" for e in env) + b"".join(data) + b"\n")
                env = []
                self.say("250 queued")
            elif cmd == b"QUIT":
                self.say("221 bye")
                return
            else:
                self.say("250 OK")
socketserver.ThreadingTCPServer.allow_reuse_address = True
socketserver.ThreadingTCPServer(("127.0.0.1", port), H).serve_forever()
"""


def message(subject, body, attachment=None):
    """An RFC 5322 message for the INBOX, optionally with a PDF attached."""
    date = email.utils.formatdate(localtime=False)
    head = ("From: Bob Journey <bob@example.org>\r\nTo: %s\r\nSubject: %s\r\nDate: %s\r\n"
            "Message-ID: <%s@example.org>\r\nMIME-Version: 1.0\r\n" % (USER, subject, date, os.urandom(6).hex()))
    if attachment is None:
        return (head + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n").encode()
    import base64
    b64 = base64.encodebytes(attachment).decode().replace("\n", "\r\n")
    return (head + 'Content-Type: multipart/mixed; boundary="b0"\r\n\r\n--b0\r\n'
            "Content-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n--b0\r\n"
            'Content-Type: application/pdf; name="report.pdf"\r\n'
            'Content-Disposition: attachment; filename="report.pdf"\r\n'
            "Content-Transfer-Encoding: base64\r\n\r\n" + b64 + "--b0--\r\n").encode()


class Roundcube:
    name = "roundcube"
    # No VulnLab page: the webmail's own features are the journey.
    vulnlab_url = None
    outside = "outside"

    def __init__(self, stack):
        self.stack = stack
        self.tree = stack.path("roundcube")
        self.root = os.path.join(self.tree, "public_html")
        self.sent = stack.path("sent.mbox")
        self.token = None

    # -- servers -----------------------------------------------------------

    def start_imap(self):
        s = self.stack
        self.imap_port = free_port()
        # Dovecot's sockets live in its base directory, whose path must stay
        # short (a socket's name holds at most 107 bytes): PHP's private
        # temporary directory under /tmp, not the application's tree.
        run_dir = os.path.join(s.tmp, "dv")
        for d in (run_dir, s.path("dovecot-state"), s.path("mail")):
            os.makedirs(d, exist_ok=True)
        # Its login processes run as dovenull and must reach the sockets.
        os.chmod(s.tmp, 0o711)
        os.chmod(run_dir, 0o755)
        with open(s.path("dovecot-users"), "w") as f:
            f.write("%s:{PLAIN}%s\n" % (USER, PASSWORD))
        conf = s.path("dovecot.conf")
        with open(conf, "w") as f:
            f.write(f"""base_dir = {run_dir}
state_dir = {s.path('dovecot-state')}
log_path = {s.path('dovecot.log')}
protocols = imap
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain login
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {s.path('dovecot-users')}
}}
userdb {{
  driver = static
  args = uid=dovecot gid=dovecot home={s.path('mail')}/%u
}}
mail_location = maildir:~/Maildir
first_valid_uid = 1
default_internal_user = dovecot
default_login_user = dovenull
service imap-login {{
  inet_listener imap {{
    address = 127.0.0.1
    port = {self.imap_port}
  }}
  inet_listener imaps {{
    port = 0
  }}
}}
service stats {{
  unix_listener stats-writer {{
    mode = 0666
  }}
}}
""")
        # The INBOX, delivered as a local delivery agent would: a message
        # with code-like text and one with a PDF attached.
        new = os.path.join(s.path("mail"), USER, "Maildir", "new")
        for d in ("new", "cur", "tmp"):
            os.makedirs(os.path.join(os.path.dirname(new), d), exist_ok=True)
        mails = [message("Code review notes", "Please look at:\r\n" + "\r\n".join(CODE_TEXT)),
                 message("Quarterly report", "The report is attached.", pdf_bytes("quarterly"))]
        for i, m in enumerate(mails):
            with open(os.path.join(new, "%d.M%d.journey" % (int(time.time()), i)), "wb") as f:
                f.write(m)
        shutil.chown(s.path("mail"), "dovecot", "dovecot")
        for top, dirs, files in os.walk(s.path("mail")):
            for n in dirs + files:
                shutil.chown(os.path.join(top, n), "dovecot", "dovecot")
        s.start(["/usr/sbin/dovecot", "-F", "-c", conf], lambda: port_open(self.imap_port), "dovecot",
                stdout=open(s.path("dovecot.out"), "ab"), stderr=subprocess_stdout())

    def prepare(self):
        s = self.stack
        # The package spreads the tree over /usr/share, /etc and /var/lib
        # through symbolic links; dereferencing them gives one private,
        # writable tree (the log link points outside it and is made anew).
        shutil.copytree(TREE, self.tree, symlinks=False, ignore_dangling_symlinks=True,
                        ignore=shutil.ignore_patterns("logs", "temp"))
        for d in ("logs", "temp", "db"):
            os.makedirs(os.path.join(self.tree, d), exist_ok=True)
        db = os.path.join(self.tree, "db", "roundcube.sqlite")
        with open(os.path.join(self.tree, "SQL", "sqlite.initial.sql")) as f:
            con = sqlite3.connect(db)
            con.executescript(f.read())
            con.commit()
            con.close()
        self.start_imap()
        self.smtp_port = free_port()
        with open(s.path("smtp.py"), "w") as f:
            f.write(SMTP)
        s.start(["python3", s.path("smtp.py"), str(self.smtp_port), self.sent],
                lambda: port_open(self.smtp_port), "stand-in SMTP server")
        conf = os.path.join(self.tree, "config", "config.inc.php")
        settings = {
            "db_dsnw": "sqlite:///%s?mode=0640" % db,
            "imap_host": "127.0.0.1:%d" % self.imap_port,
            "smtp_host": "127.0.0.1:%d" % self.smtp_port,
            "smtp_user": "",
            "smtp_pass": "",
            "des_key": "journey-des-key-24chars!",
            "plugins": ["archive", "zipdownload"],
            "skin": "elastic",
            "log_dir": os.path.join(self.tree, "logs") + "/",
            "temp_dir": os.path.join(self.tree, "temp") + "/",
            "enable_spellcheck": False,
            "mail_domain": "example.org",
            "product_name": "Journey Mail",
            "enable_installer": False,
        }
        with open(conf, "w") as f:
            f.write("<?php\n$config = [];\n")
            for k, v in settings.items():
                f.write("$config[%s] = %s;\n" % (json.dumps(k), php_value(v)))

    # -- journey steps -------------------------------------------------------

    def install(self, b):
        # No wizard: the schema was loaded at prepare; the first page is the
        # login form.
        b.expect(b.get("/"), 'name="_user"', what="login form")

    def remote(self, b, task, action, data=None, **params):
        """An AJAX request as the page's script makes it."""
        q = dict(params, _task=task, _action=action, _remote=1)
        hdrs = {"X-Roundcube-Request": self.token, "X-Requested-With": "XMLHttpRequest"}
        path = "/?" + urllib.parse.urlencode(q)
        r = b.post(path, data or {}, headers=hdrs) if data is not None else b.get(path, headers=hdrs)
        if r.status != 200:
            raise Failure("%s/%s: status %d\n%s" % (task, action, r.status, r.text[:800]))
        try:
            return r, json.loads(r.text)
        except ValueError:
            raise Failure("%s/%s: not JSON\n%s" % (task, action, r.text[:800]))

    def page_token(self, html):
        m = re.search(r'"request_token":"([^"]+)"', html)
        if not m:
            raise Failure("no request token on the page")
        return m.group(1)

    def login(self, b):
        r = b.expect(b.get("/"), 'name="_user"', what="login form")
        tok = re.search(r'name="_token" value="([^"]+)"', r.text)
        if not tok:
            raise Failure("no login token")
        r = b.post("/?_task=login", {"_token": tok.group(1), "_task": "login", "_action": "login",
                                     "_timezone": "Europe/Berlin", "_url": "", "_user": USER,
                                     "_pass": PASSWORD})
        b.expect(r, "rcmail", what="logged in")
        if "_task=logout" not in r.text:
            raise Failure("login did not reach the mailbox\n" + r.text[:1500])
        self.token = self.page_token(r.text)

    def journey_read(self, b, tag):
        _, j = self.remote(b, "mail", "list", _mbox="INBOX", _page=1)
        uids = re.findall(r'add_message_row\((\d+)', j.get("exec", ""))
        if len(uids) < 2:
            raise Failure("the INBOX lists %d messages: %s" % (len(uids), j.get("exec", "")[:500]))
        with_pdf = None
        for uid in uids:
            r = b.expect(b.get("/?_task=mail&_action=show&_mbox=INBOX&_uid=%s" % uid),
                         'id="messagebody"', what="message %s" % uid)
            if "report.pdf" in r.text:
                with_pdf = (uid, r.text)
        if with_pdf is None:
            raise Failure("no message shows its attachment")
        uid, html = with_pdf
        part = re.search(r'_part=([0-9.]+)', html[html.index("report.pdf") - 600:html.index("report.pdf") + 600])
        if not part:
            raise Failure("no attachment link on the message\n" + html[html.index("report.pdf") - 600:][:1200])
        r = b.get("/?_task=mail&_action=get&_mbox=INBOX&_uid=%s&_part=%s&_download=1&_token=%s" % (uid, part.group(1), self.token))
        b.expect(r, None, what="attachment download")
        if not r.body.startswith(b"%PDF"):
            raise Failure("the attachment is not the PDF: %s" % re.sub(r"\s+", " ", re.sub(r"<[^>]+>", " ", r.text))[-800:])
        b.expect(b.get("/?_task=mail&_action=search&_q=report&_mbox=INBOX&_remote=1&_headers=subject",
                       headers={"X-Roundcube-Request": self.token}), "Quarterly", what="search")

    def journey_compose(self, b, tag):
        r = b.expect(b.get("/?_task=mail&_action=compose"), 'name="_subject"', what="compose form")
        cid = re.search(r'name="_id" value="([^"]+)"', r.text) or re.search(r'"compose_id":"([^"]+)"', r.text)
        if not cid:
            raise Failure("no compose id\n" + r.text[:1000])
        cid = cid.group(1)
        ident = re.search(r'name="_from"[^>]*>\s*<option value="(\d+)"', r.text)
        token = self.page_token(r.text)
        self.token = token
        # Two attachments, as the upload button sends them.
        for fname, data, ctype in (("pic_%s.png" % tag, png_bytes(), "image/png"),
                                   ("notes_%s.pdf" % tag, pdf_bytes("notes " + tag), "application/pdf")):
            r = b.post("/?_task=mail&_action=upload&_id=%s&_uploadid=upload%d&_remote=1&_from=compose" %
                       (cid, int(time.time() * 1000)),
                       {"_token": token}, files=[("_attachments[]", fname, data, ctype)],
                       headers={"X-Roundcube-Request": token})
            b.expect(r, fname, what="attachment " + fname)
        body = "Hello Bob,\n\nthe fix: " + CODE_TEXT[0] + "\nand `ls -l ../logs`; see you.\n"
        subject = "Re: Code review notes %s" % tag
        r = b.post("/?_task=mail&_action=send&_remote=1", {
            "_token": token, "_task": "mail", "_action": "send", "_id": cid,
            "_from": ident.group(1) if ident else "", "_to": "Bob Journey <bob@example.org>",
            "_cc": "", "_bcc": "", "_replyto": "", "_followupto": "",
            "_subject": subject, "_message": body, "_is_html": "0", "_priority": "0",
            "_store_target": "Sent", "_draft_saveid": "", "_draft": ""},
            headers={"X-Roundcube-Request": token})
        b.expect(r, "sent_successfully", what="send")
        with open(self.sent, "rb") as f:
            sent = f.read()
        if subject.encode() not in sent or b"notes_%s.pdf" % tag.encode() not in sent:
            raise Failure("the stand-in sendmail did not receive the message")

    def journey_settings(self, b, tag):
        r = b.expect(b.get("/?_task=settings&_action=edit-prefs&_section=general&_framed=1"),
                     'name="_timezone"', what="preferences")
        token = self.page_token(r.text)
        r = b.post("/?_task=settings&_action=save-prefs", {
            "_token": token, "_task": "settings", "_action": "save-prefs", "_section": "general",
            "_framed": "1", "_language": "en_US", "_timezone": "Europe/Berlin", "_time_format": "H:i",
            "_date_format": "Y-m-d", "_pretty_date": "1",
            "_refresh_interval": "60" if tag.startswith("b") else "120"})
        b.expect(r, "Successfully saved", what="preferences saved")
        r = b.expect(b.get("/?_task=settings&_action=edit-identity&_iid=1&_framed=1"),
                     'name="_name"', what="identity")
        token = self.page_token(r.text)
        r = b.post("/?_task=settings&_action=save-identity", {
            "_token": token, "_task": "settings", "_action": "save-identity", "_framed": "1",
            "_iid": "1", "_name": "Alice Journey " + tag, "_email": USER, "_organization": "",
            "_reply-to": "", "_bcc": "", "_signature": "-- \nAlice; ../sig.txt; <?php ?>",
            "_html_signature": "0"})
        b.expect(r, "Successfully saved", what="identity saved")
        for section in ("mailbox", "mailview", "compose", "addressbook", "folders", "server"):
            b.expect(b.get("/?_task=settings&_action=edit-prefs&_section=%s&_framed=1" % section),
                     "<form", what="preferences " + section)

    def journey_contacts(self, b, tag):
        r = b.expect(b.get("/?_task=addressbook&_action=add&_source=0&_framed=1"),
                     'name="_firstname"', what="new contact")
        token = self.page_token(r.text)
        r = b.post("/?_task=addressbook&_action=save&_source=0&_framed=1", {
            "_token": token, "_source": "0", "_framed": "1", "_firstname": "Bob",
            "_surname": "Journey " + tag, "_email[]": "bob.%s@example.org" % tag})
        b.expect(r, "Successfully saved", what="contact saved")

    def logout(self, b):
        r = b.get("/?_task=logout&_token=%s" % self.token)
        b.expect(r, 'name="_user"', what="logged out")

    def journeys(self):
        return [
            ("read", self.journey_read, True),
            ("compose", self.journey_compose, True),
            ("settings", self.journey_settings, True),
            ("contacts", self.journey_contacts, True),
        ]


def php_value(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, list):
        return "[" + ", ".join(php_value(x) for x in v) + "]"
    return "'" + str(v).replace("\\", "\\\\").replace("'", "\\'") + "'"


def subprocess_stdout():
    import subprocess
    return subprocess.STDOUT
