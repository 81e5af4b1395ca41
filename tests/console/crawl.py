#!/usr/bin/python3
"""Visits every page of a running console in headless Chromium (chromium-driver, selenium):
from "/", every same-origin link, and the pages the navigation buttons lead to (Edit...,
a list's Edit and Add, Browse..., Delete), whose targets are asked for by posting the
button alone with the page's form token, as pressing it does, without ever pressing OK.
Each page must answer 200, parse as HTML5 without a single error (html5lib, strict), load
without a browser error or an uncaught exception, show no validation or save-failure
banner, no "@id" left in its visible text and no element made from a configured value
holding markup (the marker ids kwsmark and kwsmark2); every image, style sheet and script
it names must answer 200 with its type, and every help link 200 with its fragment on the
help page. Links off the console are recorded, not fetched.

Run with the Debian python: /usr/bin/python3 crawl.py CONSOLE_URL LOGIN PASSWORD REPORT.
Writes the visited pages and the links off the console to REPORT, prints each failed check
and exits with 1 when there is one, 0 otherwise.
"""
import collections
import os
import re
import sys
import urllib.error
import urllib.parse
import urllib.request

import html5lib

import chromium

# Pages of the console every crawl must reach (host pages under the first host).
EXPECTED = [
    "/", "/stats", "/zididiz", "/help", "/about", "/3rdparty",
    "/console", "/console/ipcontrol", "/console/parameters", "/console/credentials", "/console/language",
    "/server", "/server/mimetypes", "/server/errors", "/server/parameters", "/server/throttle",
    "/server/antihack", "/server/log",
    "/certificates",
] + ["/hosts/host@0/edit/" + page for page in (
    "errors", "stats", "general", "indexes", "dirlist", "aliases", "ug", "ssi", "customerrors", "scripting",
    "ac", "ipcontrol", "log", "urlrewrite", "compress", "revproxy", "resdnld", "antileech")]

# Where the crawl starts: the first page, and the pages that only a state links to (an
# error of the configuration, the ACME bot's activity), which a quiet server does not show.
ENTRY = ["/", "/server/errors", "/hosts/host@0/edit/errors", "/zididiz"]

# Buttons that only lead to another page; anything else (OK, Restart, Start, Stop, the
# move buttons, Reset, the language buttons) is never pressed.
NAV_SUFFIXES = (".bedit", ".bdel", ".badd", ".b_browse")
NAV_CAPTIONS = ("Edit...", "View", "Generate")
TOKEN = re.compile(r'NAME="\$\$gumuj" VALUE="([0-9a-f]+)"', re.I)
LEFT_EXPRESSION = re.compile(r"(?<![\w.@])@[A-Za-z_]\w*")
BANNERS = ("wform_error", "wform_item_name_error", "wform_item_content_error", "wform_item_single_error")
RESOURCE_TYPES = {".gif": ("image/gif",), ".ico": ("image/x-icon", "image/vnd.microsoft.icon"),
                  ".css": ("text/css",), ".js": ("application/javascript", "text/javascript")}
MARKUP_AS_TEXT = 'Tom & "Jerry"'

failures = []


def fail(where, what):
    failures.append("%s: %s" % (where, what))


class Console:
    def __init__(self, base, login, password):
        self.base = base.rstrip("/")
        self.origin = urllib.parse.urlsplit(self.base)[:2]
        self.auth = chromium.basic(login, password)
        self.opener = urllib.request.build_opener(NoRedirect)

    def request(self, path, data=None):
        req = urllib.request.Request(self.base + path, data=data, headers={"Authorization": self.auth})
        try:
            with self.opener.open(req, timeout=30) as r:
                return r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()

    def local_path(self, url, page="/"):
        """The path (with query) of a same-origin URL, relative to the page, or None."""
        parts = urllib.parse.urlsplit(urllib.parse.urljoin(self.base + page, url))
        if parts[:2] != self.origin:
            return None
        return parts.path + ("?" + parts.query if parts.query else "")


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args):
        return None


def strict_parse(where, body):
    try:
        return html5lib.HTMLParser(strict=True, namespaceHTMLElements=False).parse(body)
    except Exception as e:  # html5lib's ParseError names the first error and its place
        fail(where, "HTML parse error: %s" % e)
        return html5lib.parse(body, namespaceHTMLElements=False)


class Crawl:
    def __init__(self, console, driver):
        self.console, self.driver = console, driver
        self.queue = collections.deque(ENTRY)
        self.seen = set(ENTRY)
        self.visited = []
        self.offsite = set()
        self.resources = {}
        self.help_ids = {}
        self.markup_shown = []

    def enqueue(self, path):
        path = path.split("#")[0]
        if path and path not in self.seen:
            self.seen.add(path)
            self.queue.append(path)

    def run(self):
        while self.queue:
            self.page(self.queue.popleft())

    def page(self, path):
        status, headers, body = self.console.request(path)
        if status != 200:
            fail(path, "status %d" % status)
            return
        self.visited.append(path)
        strict_parse(path, body)
        self.driver.get(self.console.base + path)
        for entry in chromium.severe_log(self.driver):
            fail(path, "browser: %s" % entry.get("message"))
        d = self.driver
        for cls in BANNERS:
            if d.execute_script("return document.getElementsByClassName(arguments[0]).length;", cls):
                fail(path, "a %s banner on a page reached without input" % cls)
        text = d.execute_script("return document.body ? document.body.innerText : '';")
        for left in set(LEFT_EXPRESSION.findall(text)):
            fail(path, "expression %s left in the text" % left)
        for marker in ("kwsmark", "kwsmark2"):
            if d.execute_script("return document.getElementById(arguments[0]) !== null;", marker):
                fail(path, "a configured value became the element #%s" % marker)
        if d.execute_script("return document.querySelector('[onclick*=kwsmark]') !== null;"):
            fail(path, "a configured value became an onclick attribute")
        if MARKUP_AS_TEXT in text:
            self.markup_shown.append(path)
        for src in d.execute_script(
                "return Array.from(document.querySelectorAll('img[src],script[src],link[href]'))"
                ".map(e => e.getAttribute(e.tagName == 'LINK' ? 'href' : 'src'));"):
            self.resource(path, src)
        for href, target in d.execute_script(
                "return Array.from(document.querySelectorAll('a[href]'))"
                ".map(a => [a.getAttribute('href'), a.getAttribute('target') || '']);"):
            self.link(path, href, target)
        self.buttons(path, body)

    def resource(self, path, src):
        local = self.console.local_path(src, path)
        if local is None:
            fail(path, "a resource off the console: %s" % src)
            return
        if local not in self.resources:
            status, headers, _ = self.console.request(local)
            self.resources[local] = (status, (headers.get("Content-Type") or "").split(";")[0].strip())
        status, ctype = self.resources[local]
        ext = os.path.splitext(urllib.parse.urlsplit(local).path)[1].lower()
        if status != 200:
            fail(path, "%s answers %d" % (src, status))
        elif ext in RESOURCE_TYPES and ctype not in RESOURCE_TYPES[ext]:
            fail(path, "%s has the type %s" % (src, ctype))

    def link(self, path, href, target):
        if href.startswith("javascript:") or href.startswith("#"):
            return
        local = self.console.local_path(href, path)
        if local is None:
            self.offsite.add(href)
            return
        if "/doc/" in local or target == "VIRIVU":
            self.help_link(path, local)
            return
        last = urllib.parse.unquote(local.split("?")[0].rstrip("/").rsplit("/", 1)[-1])
        if last.startswith("set_"):
            return  # the path browser's choice: it changes the field being edited
        if "/browse_" in path and "/browse_" in local:
            return  # one folder of each browser is enough: the file system is not the console
        self.enqueue(local)

    def help_link(self, path, local):
        page, _, fragment = local.partition("#")
        if page not in self.help_ids:
            status, _, body = self.console.request(page)
            ids = None
            if status == 200:
                tree = html5lib.parse(body, namespaceHTMLElements=False)
                ids = {e.get("id") for e in tree.iter() if e.get("id")}
            self.help_ids[page] = (status, ids)
        status, ids = self.help_ids[page]
        if status != 200:
            fail(path, "the help link %s answers %d" % (local, status))
        elif fragment and fragment not in ids:
            fail(path, "the help link %s names no element of its page" % local)

    def buttons(self, path, body):
        """Presses, by posting it alone, each navigation button the page shows (a button in
        a pane that is not chosen leads nowhere until its pane is)."""
        token = TOKEN.search(body.decode("utf-8", "replace"))
        shown = self.driver.execute_script(
            "return Array.from(document.querySelectorAll('input[type=submit],input[type=image]'))"
            ".filter(e => e.getClientRects().length > 0)"
            ".map(e => [e.getAttribute('name') || '', e.type.toLowerCase(), e.getAttribute('value') || '']);")
        for name, kind, value in shown:
            if not (name.endswith(NAV_SUFFIXES) or value in NAV_CAPTIONS):
                continue
            if token is None:
                fail(path, "no form token for the button %s" % name)
                continue
            fields = [("$$gumuj", token.group(1)), (name + (".x" if kind == "image" else ""), value or "1")]
            if kind == "image":
                fields.append((name + ".y", "1"))
            status, headers, _ = self.console.request(path, urllib.parse.urlencode(fields).encode())
            target = self.console.local_path(headers.get("Location") or "", path) if status in (302, 303) else None
            if target is None:
                fail(path, "the button %s (%s) leads nowhere: %d" % (name, value, status))
            else:
                self.enqueue(target)


def main():
    base, login, password, report = sys.argv[1:5]
    with chromium.session(login, password) as driver:
        crawl = Crawl(Console(base, login, password), driver)
        crawl.run()
    for page in EXPECTED:
        if page not in crawl.visited:
            fail(page, "never reached")
    if not crawl.markup_shown:
        fail("/", "no page showed the configured markup as text")
    with open(report, "w") as out:
        out.write("visited %d page(s):\n" % len(crawl.visited))
        for page in sorted(crawl.visited):
            out.write("  %s%s\n" % (page, "  (outline page)" if page in EXPECTED else ""))
        out.write("links off the console (not fetched):\n")
        for href in sorted(crawl.offsite):
            out.write("  %s\n" % href)
        out.write("markup shown as text on: %s\n" % " ".join(sorted(set(crawl.markup_shown))))
    for f in failures:
        print(f)
    print("%d check(s) failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
