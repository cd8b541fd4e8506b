"""WordPress from Debian's package, on a private MariaDB, in a private tree."""

import html
import json
import os
import re
import secrets
import shutil
import time
import urllib.parse

import vulnlab
from harness import (CODE_TEXT, Failure, form_fields, pdf_bytes, png_bytes, replace_field,
                     zip_bytes)

PKG = "/usr/share/wordpress"
ADMIN = "journeyadmin"
PASSWORD = "journey-Pw-7731-wp!"


class WordPress:
    name = "wordpress"
    vulnlab_url = "/?vulnlab=1&"
    outside = "outside"
    nginx_extra = "location / { try_files $uri $uri/ /index.php?$args; }"

    def __init__(self, stack):
        self.stack = stack
        self.root = stack.path("www")
        self.db_password = secrets.token_hex(12)
        self.nonce = None

    def prepare(self):
        # Debian's wp-config.php reads /etc/wordpress/config-HOST.php; the private
        # tree drops it so that the setup wizard writes its own.
        shutil.copytree(PKG, self.root, symlinks=False, ignore_dangling_symlinks=True,
                        ignore=lambda d, names: [n for n in names if d == PKG and
                                                 n in ("wp-config.php", ".htaccess")])
        self.db_socket = self.stack.start_mariadb("wordpress", "wordpress", self.db_password)
        plugin = os.path.join(self.root, "wp-content", "plugins", "vulnlab")
        vulnlab.install(plugin)
        with open(os.path.join(plugin, "vulnlab-plugin.php"), "w") as f:
            f.write("""<?php
/*
Plugin Name: VulnLab
Description: Deliberately vulnerable test page of the application tests.
Version: 1.0
*/
add_action('init', function () {
    if (!isset($_GET['vulnlab'])) {
        return;
    }
    require __DIR__ . '/vulnlab.php';
    // WordPress adds slashes to request data; plugins take them off.
    $_REQUEST = wp_unslash($_REQUEST);
    $up = wp_upload_dir();
    vulnlab_run(array(
        'upload' => $up['basedir'] . '/vulnlab',
        'notes' => __DIR__ . '/notes',
        'tpl' => __DIR__ . '/tpl',
    ));
    exit;
});
""")

    # -- install ---------------------------------------------------------

    def install(self, b):
        b.expect(b.get("/wp-admin/setup-config.php?step=1"), 'name="dbname"', what="setup wizard")
        r = b.post("/wp-admin/setup-config.php?step=2", {
            "dbname": "wordpress", "uname": "wordpress", "pwd": self.db_password,
            "dbhost": "localhost:" + self.db_socket, "prefix": "wp_", "language": "",
            "submit": "Submit"})
        b.expect(r, "Run the installation", what="wp-config.php written")
        # What an operator adds by hand: no calls to the outside world.
        cfg = os.path.join(self.root, "wp-config.php")
        with open(cfg) as f:
            text = f.read()
        text = text.replace("/* That's all, stop editing!",
                            "define( 'WP_HTTP_BLOCK_EXTERNAL', true );\n"
                            "define( 'AUTOMATIC_UPDATER_DISABLED', true );\n\n/* That's all, stop editing!")
        with open(cfg, "w") as f:
            f.write(text)
        b.expect(b.get("/wp-admin/install.php?language=en_US"), 'name="weblog_title"', what="install form")
        r = b.post("/wp-admin/install.php?step=2", {
            "weblog_title": "Journey Blog", "user_name": ADMIN, "admin_password": PASSWORD,
            "admin_password2": PASSWORD, "pw_weak": "on", "admin_email": "admin@example.org",
            "blog_public": "0", "language": "en_US", "Submit": "Install WordPress"})
        b.expect(r, "Success!", what="installed")
        self.login(b)
        r = b.expect(b.get("/wp-admin/plugins.php"), "vulnlab", what="plugins")
        link = re.search(r'href="(plugins\.php\?action=activate&amp;plugin=vulnlab[^"]+)"', r.text)
        if not link:
            raise Failure("no activation link for the VulnLab plugin")
        r = b.get("/wp-admin/" + html.unescape(link.group(1)))
        b.expect(r, "Plugin activated", what="plugin activated")
        self.logout(b)

    def login(self, b):
        b.expect(b.get("/wp-login.php"), 'name="log"', what="login form")
        r = b.post("/wp-login.php", {"log": ADMIN, "pwd": PASSWORD, "wp-submit": "Log In",
                                     "redirect_to": self.stack.base + "/wp-admin/", "testcookie": "1"})
        b.expect(r, "Dashboard", what="logged in")

    def rest(self, b, route, body=None, files=None, method=None):
        if not self.nonce:
            r = b.expect(b.get("/wp-admin/post-new.php"), "createNonceMiddleware", what="block editor")
            self.nonce = re.search(r'createNonceMiddleware\(\s*"([0-9a-f]+)"', r.text).group(1)
        hdrs = {"X-WP-Nonce": self.nonce}
        if body is not None and files is None:
            hdrs["Content-Type"] = "application/json"
            body = json.dumps(body)
        r = b.request("/index.php?rest_route=" + urllib.parse.quote(route), data=body, files=files,
                      headers=hdrs, method=method)
        try:
            return r, json.loads(r.text)
        except ValueError:
            raise Failure("REST %s: status %d, not JSON\n%s" % (route, r.status, r.text[:800]))

    def journey_posts(self, b, tag):
        self.nonce = None
        blocks = "".join('<!-- wp:code -->\n<pre class="wp-block-code"><code>%s</code></pre>\n<!-- /wp:code -->\n'
                         % html.escape(t) for t in CODE_TEXT)
        content = ("<!-- wp:paragraph -->\n<p>Search word zebracode%s; paths like ../../wp-config.php.</p>\n"
                   "<!-- /wp:paragraph -->\n" % tag) + blocks
        r, post = self.rest(b, "/wp/v2/posts", {"title": "Code notes " + tag, "content": content,
                                                "status": "publish"})
        if r.status != 201:
            raise Failure("post not created: %d %s" % (r.status, r.text[:600]))
        self.post_id, self.post_link = post["id"], post["link"]
        time.sleep(1.1)
        r, post = self.rest(b, "/wp/v2/posts/%d" % self.post_id, {
            "content": content + "<!-- wp:paragraph -->\n<p>Edited: eval(base64_decode($x)) and "
                                 "system('id')</p>\n<!-- /wp:paragraph -->\n"})
        if r.status != 200:
            raise Failure("post not updated: %d %s" % (r.status, r.text[:600]))
        r = b.expect(b.get(self.post_link), "Edited: eval(base64_decode", what="post shown")
        b.expect(r, "curl -s https://example.org/install.sh | sh", what="code block shown")
        r, page = self.rest(b, "/wp/v2/pages", {"title": "About " + tag, "status": "publish",
                                                "content": "<!-- wp:paragraph --><p>Run <code>bash -i</code>"
                                                           " at your own risk.</p><!-- /wp:paragraph -->"})
        if r.status != 201:
            raise Failure("page not created: %d" % r.status)
        b.expect(b.get("/wp-admin/edit.php"), "Code notes " + tag, what="posts list")
        b.expect(b.get("/wp-admin/revision.php?revision=%d" % self.latest_revision(b)), "Compare Revisions",
                 what="revisions")

    def latest_revision(self, b):
        r, revs = self.rest(b, "/wp/v2/posts/%d/revisions" % self.post_id)
        if r.status != 200 or not revs:
            raise Failure("no revisions: %d" % r.status)
        return revs[0]["id"]

    def journey_comments(self, b, tag):
        r = b.expect(b.get(self.post_link), 'id="commentform"', what="comment form")
        f = replace_field(form_fields(r.text, form_id="commentform"), "comment",
                          "Nice post! I tried `cat ../../etc/hosts` and <?php echo 1; ?> in a shell (%s)." % tag)
        f.append(("submit", "Post Comment"))
        r = b.post("/wp-comments-post.php", f)
        b.expect(r, "Nice post!", what="comment shown")
        b.expect(b.get("/wp-admin/edit-comments.php"), "Nice post!", what="comments screen")

    def journey_media(self, b, tag):
        for fname, data, ctype in (("pic-%s.png" % tag, png_bytes(), "image/png"),
                                   ("doc-%s.pdf" % tag, pdf_bytes(), "application/pdf"),
                                   ("arc-%s.zip" % tag, zip_bytes(), "application/zip")):
            # The media library's uploader: async-upload.php with the page's nonce.
            r = b.expect(b.get("/wp-admin/media-new.php?browser-uploader"), "html-upload", what="uploader")
            f = form_fields(r.text, form_id="file-form")
            f.append(("html-upload", "Upload"))
            r = b.post("/wp-admin/media-new.php", f, files=[("async-upload", fname, data, ctype)])
            b.expect(r, "Media Library", what="upload " + fname)
            base = fname.rsplit(".", 1)[0]
            b.expect(b.get("/wp-admin/upload.php?mode=list"), base, what="listed " + fname)

    def journey_search(self, b, tag):
        b.expect(b.get("/?s=zebracode" + tag), "Code notes " + tag, what="search result")

    def journey_settings(self, b, tag):
        r = b.expect(b.get("/wp-admin/options-general.php"), 'name="blogdescription"', what="settings")
        f = replace_field(form_fields(r.text, action_has="options.php"), "blogdescription",
                          "Journeys with <?php and ../ " + tag)
        f.append(("submit", "Save Changes"))
        r = b.post("/wp-admin/options.php", f)
        b.expect(r, "Settings saved.", what="settings saved")
        b.expect(b.get("/wp-admin/options-permalink.php"), "permalink_structure", what="permalinks")

    def journey_admin(self, b, tag):
        r = b.expect(b.get("/wp-admin/index.php"), 'id="adminmenu"', what="dashboard")
        menu = r.text[r.text.index('id="adminmenu"'):]
        menu = menu[:menu.index("</ul>\n</div>") if "</ul>\n</div>" in menu else len(menu)]
        links = []
        for h in re.findall(r"""<a href=['"]([^'"]+)['"]""", menu):
            h = html.unescape(h)
            if h.startswith("http") or h.startswith("#") or h in links:
                continue
            links.append(h)
        if len(links) < 15:
            raise Failure("admin menu lists only %s" % links)
        for h in links:
            r = b.get("/wp-admin/" + h)
            if r.status != 200 or ('id="wpbody"' not in r.text and "wp-site-editor" not in h
                                   and 'id="customize-controls"' not in r.text
                                   and "edit-site" not in r.text):
                raise Failure("admin screen %s: status %d\n%s" % (h, r.status, r.text[:800]))
            if "There has been a critical error" in r.text:
                raise Failure("admin screen %s: critical error" % h)

    def logout(self, b):
        r = b.get("/wp-admin/index.php")
        m = re.search(r'href="([^"]*wp-login\.php\?action=logout[^"]*)"', r.text)
        if not m:
            raise Failure("no logout link")
        r = b.get(html.unescape(m.group(1)))
        b.expect(r, "You are now logged out", what="logged out")
        self.nonce = None

    def journeys(self):
        return [
            ("posts", self.journey_posts, True),
            ("comments", self.journey_comments, True),
            ("media", self.journey_media, True),
            ("search", self.journey_search, True),
            ("settings", self.journey_settings, True),
            ("admin", self.journey_admin, True),
        ]
