#!/usr/bin/python3
"""Checks the console's data and resource files:

- console/data/en.lng is well-formed, is the English dictionary, and defines no expression
  id twice (ids compare without regard to case);
- every help page parses as HTML5 without a single error (html5lib, strict), has no id
  twice, and every link between help pages lands on a page and an element that exist;
- every GIF image and the favicon are whole, valid files, and every image the console's
  pages name exists;
- the style sheet writes every side through %left% and %right% and uses no other
  placeholder, and the script redefines none of the functions each page writes inline;
- with a page description (console/data/pages.xml, or the file given with --pages): every
  help link its widgets write (page and anchor) exists, every icon image exists, and every
  expression it holds is defined in en.lng.

Run with the Debian python (html5lib): /usr/bin/python3 tests/console/check_resources.py
[--root REPOSITORY] [--pages DESCRIPTION]. Prints each problem and exits with 1 when there
is one, 0 otherwise.
"""
import argparse
import os
import re
import struct
import sys
import xml.etree.ElementTree as ET

HELP_FOLDER = os.path.join("Resources", "Keldon Web Server.help", "Contents", "Resources", "en.lproj")
CONSOLE_FOLDER = os.path.join("Resources", "console")
DICTIONARY = os.path.join("console", "data", "en.lng")
DESCRIPTION = os.path.join("console", "data", "pages.xml")

# Images the console's own code writes into its pages (help icons, banners, list buttons,
# path browser, user and group choosers).
FIXED_IMAGES = ["qm-ltr", "qm-rtl", "error", "info", "edit", "delete", "up", "down", "first", "last",
                "file", "folder", "drive", "pfolder", "suser", "sgroup"]

# Functions the inline script of every page defines; console.js must leave them alone.
INLINE_SCRIPT_NAMES = ["zelement", "showItem", "updateItems", "update", "disp"]

# Widget classes, as far as help links are concerned.
LISTS = {"wlist", "wstringlist", "whostslist", "wtristatelist", "wscriptpathslist", "wlocalhostinlist",
         "winternalmimetypeslist"}
SWITCHERS = {"wmultipane", "wboolpane", "wtripane"}
FORMS = {"wform", "wautoform", "wlangform", "wstatsform", "wresetstatsform", "wsslcsrautoform", "wpathform",
         "wrpathform", "wvpathform", "wlistitemautoform", "wuserlistitemautoform", "wgrouplistitemautoform",
         "wsslpkeyitemautoform", "wsslcertautoform", "wacmeaccountautoform", "wdellistitemform",
         "wdelhostitemform", "wuserdellistitemform", "wgroupdellistitemform", "wsslpkeycertdellistitemform"}
NO_HELP_ANCHOR = {"wlistitem", "whostitem", "wstringlistitem", "wsslpkeyitem", "wsslcertitem", "wacmeaccountitem",
                  "wlistitemautoform", "wuserlistitemautoform", "wgrouplistitemautoform", "wsslpkeyitemautoform",
                  "wsslcertautoform", "wacmeaccountautoform", "wdellistitemform", "wdelhostitemform",
                  "wuserdellistitemform", "wgroupdellistitemform", "wsslpkeycertdellistitemform", "wpathform",
                  "wrpathform", "wvpathform", "wresetstatsform"}
# Classes whose form row has a label, and with it a help link.
LABELLED = {"wtext", "wemailaddr", "wcertdate", "wheadername", "wheadervalue", "wnumber", "wdouble", "wport",
            "wiprange", "wip", "whostname", "wpattern", "wregex", "wextension", "wbool", "wstat", "wsslcsr",
            "wsslcertinfo", "wrpath", "wvpath", "wdropdown", "whosts", "wsysusers", "wsysgroups", "waspnetversion",
            "wcustomlogformats", "wsslpkeys", "wcountrycode", "wsslcert", "wacmeaccount", "wtextselect", "wbindip",
            "wstatuscode", "wsingleedit", "wusergroup", "wsslpkeydump", "wsslcertdump"} | SWITCHERS | LISTS

# System condition tokens and the set this build offers (unix and macosx, plus ssl and npipes).
SYSTEM_MASKS = {"all": 0xFFFFFFFF, "unix": 0x1, "win32": 0x2, "macosx": 0x10001, "linux": 0x20001,
                "freebsd": 0x40001, "ssl": 0x4000, "dotnet": 0x2000, "nodotnet": 0x100000, "aspnet": 0x1000,
                "npipes": 0x800}
AVAILABLE = 0x10001


def read(path, binary=False):
    with open(path, "rb" if binary else "r", **({} if binary else {"encoding": "utf-8"})) as f:
        return f.read()


def read_or_report(path, problems):
    """The file's text, or the empty text with a report when it cannot be read."""
    try:
        return read(path)
    except OSError as e:
        problems.add(path, "cannot be read (%s)" % e)
        return ""


def parse_xml_or_report(path, problems):
    """The document element, or None with a report when the file is not readable XML."""
    try:
        return ET.parse(path).getroot()
    except (OSError, ET.ParseError) as e:
        problems.add(path, "not a readable XML file (%s)" % e)
        return None


class Problems:
    def __init__(self):
        self.items = []

    def add(self, where, what):
        self.items.append("%s: %s" % (where, what))


def system_holds(value):
    if value is None:
        return True
    available, demanded = AVAILABLE, 0
    for token in value.split():
        negated = token.startswith("!")
        mask = SYSTEM_MASKS.get(token.lstrip("!").lower())
        if mask is None:
            continue
        if mask in (0x800, 0x4000):
            available |= mask
        demanded |= (~mask & 0xFFFFFFFF) if negated else mask
    return demanded & available == demanded


def expressions(text):
    """The expression ids of a text, as the console's expansion finds them."""
    ids, i, n = [], 0, len(text)
    while i < n:
        if text[i] != "@":
            i += 1
            continue
        j = i + 1
        while j < n and text[j] != ";" and ord(text[j]) >= 33:
            j += 2 if text[j] == "\\" else 1
        ids.append(text[i + 1:j].replace("\\", ""))
        i = j + 1
    return ids


# The dictionary


def check_dictionary(path, problems):
    """Returns the set of ids (lower case) the dictionary defines."""
    root = parse_xml_or_report(path, problems)
    if root is None:
        return set()
    if root.tag != "dico":
        problems.add(path, "the document element is %r, not dico" % root.tag)
    if root.get("langid") != "en" or (root.findtext("lang") or "") != "English":
        problems.add(path, "not the English dictionary (langid %r, lang %r)" % (root.get("langid"),
                                                                                 root.findtext("lang")))
    seen = {}
    for e in root.iter("expr"):
        i = e.get("id")
        if not i:
            problems.add(path, "an expression without id (line %s)" % getattr(e, "sourceline", "?"))
            continue
        if i.lower() in seen:
            problems.add(path, "the id %r is defined twice (also as %r)" % (i, seen[i.lower()]))
        seen[i.lower()] = i
    if "choose_language" not in seen:
        problems.add(path, "choose_language is missing: the language page cannot be built without it")
    return set(seen)


# Help pages


def parse_help_page(path, problems):
    """Returns (ids, links) of a help page, or None when it does not parse."""
    import html5lib

    data = read(path, binary=True)
    try:
        doc = html5lib.HTMLParser(strict=True, namespaceHTMLElements=False).parse(data)
    except Exception as e:  # html5lib reports each kind of error with its own exception
        problems.add(path, "HTML parse error: %s" % e)
        return None
    ids, links = set(), []
    for el in doc.iter():
        i = el.get("id")
        if i is not None:
            if i in ids:
                problems.add(path, "the id %r is used twice" % i)
            ids.add(i)
        if el.tag == "a" and el.get("href"):
            links.append(el.get("href"))
    return ids, links


def check_help(folder, problems):
    """Returns page name -> set of ids."""
    pages, links = {}, {}
    if not os.path.isdir(folder):
        problems.add(folder, "the help folder is missing")
        return pages
    for name in sorted(os.listdir(folder)):
        if name.endswith(".html"):
            parsed = parse_help_page(os.path.join(folder, name), problems)
            if parsed is not None:
                pages[name[:-5]], links[name] = parsed
    if "index" not in pages:
        problems.add(folder, "index.html is missing")
    for name, hrefs in links.items():
        for href in hrefs:
            if re.match(r"^[a-z][a-z0-9+.-]*:|^/", href, re.I):
                continue  # another site, or the console itself
            target, _, fragment = href.partition("#")
            page = target[:-5] if target.endswith(".html") else (name[:-5] if target == "" else None)
            if page is None or page not in pages:
                problems.add(os.path.join(folder, name), "link %r leads to no help page" % href)
            elif fragment and fragment not in pages[page]:
                problems.add(os.path.join(folder, name), "link %r: %s.html has no id %r" % (href, page, fragment))
    return pages


# Images


def gif_problem(data):
    """None for a whole GIF file, else what is wrong with it."""
    if len(data) < 13 or data[:6] not in (b"GIF87a", b"GIF89a"):
        return "no GIF header"
    width, height, flags = struct.unpack("<HHB", data[6:11])
    if width == 0 or height == 0:
        return "empty logical screen"
    pos = 13 + (3 * (2 << (flags & 7)) if flags & 0x80 else 0)
    images = 0

    def skip_sub_blocks(p):
        while True:
            if p >= len(data):
                return None
            size = data[p]
            p += 1 + size
            if size == 0:
                return p

    while pos < len(data):
        kind = data[pos]
        if kind == 0x3B:
            if images == 0:
                return "no image in the file"
            return None if pos == len(data) - 1 else "bytes after the trailer"
        if kind == 0x21:
            if pos + 2 > len(data):
                return "truncated extension"
            pos = skip_sub_blocks(pos + 2)
        elif kind == 0x2C:
            if pos + 10 > len(data):
                return "truncated image descriptor"
            x, y, w, h, f = struct.unpack("<HHHHB", data[pos + 1:pos + 10])
            if w == 0 or h == 0 or x + w > width or y + h > height:
                return "image outside the logical screen"
            pos += 10 + (3 * (2 << (f & 7)) if f & 0x80 else 0)
            if pos >= len(data) or not 2 <= data[pos] <= 8:
                return "bad LZW code size"
            pos = skip_sub_blocks(pos + 1)
            images += 1
        else:
            return "unknown block 0x%02x" % kind
        if pos is None:
            return "truncated data"
    return "no trailer"


def ico_problem(data):
    """None for a valid icon file (PNG or BMP entries), else what is wrong with it."""
    if len(data) < 6:
        return "too short"
    reserved, kind, count = struct.unpack("<HHH", data[:6])
    if reserved != 0 or kind != 1 or count == 0:
        return "no icon header"
    if len(data) < 6 + 16 * count:
        return "truncated directory"
    for n in range(count):
        w, h, _, _, _, _, size, offset = struct.unpack("<BBBBHHII", data[6 + 16 * n:22 + 16 * n])
        if size == 0 or offset + size > len(data):
            return "entry %d lies outside the file" % n
        body = data[offset:offset + size]
        if body.startswith(b"\x89PNG\r\n\x1a\n"):
            pw, ph = struct.unpack(">II", body[16:24])
            if (pw, ph) != (w or 256, h or 256):
                return "entry %d is %dx%d, its directory says %dx%d" % (n, pw, ph, w or 256, h or 256)
        elif len(body) < 40 or struct.unpack("<I", body[:4])[0] != 40:
            return "entry %d is neither PNG nor BMP" % n
    return None


def check_images(folder, names, problems):
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        path = os.path.join(folder, name)
        if name.endswith(".gif") or name.endswith(".ico"):
            data = read(path, binary=True)
            wrong = gif_problem(data) if name.endswith(".gif") else ico_problem(data)
            if wrong:
                problems.add(path, wrong)
    for name in sorted(set(names)):
        if not os.path.isfile(os.path.join(folder, name + ".gif")):
            problems.add(folder, "%s.gif is missing" % name)
    if not os.path.isfile(os.path.join(folder, "favicon.ico")):
        problems.add(folder, "favicon.ico is missing")


# Style sheet and script


def check_style_and_script(folder, problems):
    css = os.path.join(folder, "console.css")
    # Comments go, their line ends stay, so that reports name the right line.
    bare = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), read_or_report(css, problems), flags=re.S)
    for placeholder in sorted(set(re.findall(r"%[A-Za-z_]+%", bare)) - {"%left%", "%right%"}):
        problems.add(css, "unknown placeholder %s" % placeholder)
    unfilled = re.sub(r"%(left|right)%", "SIDE", bare)
    for m in re.finditer(r"\b(left|right)\b", unfilled):
        line = unfilled.count("\n", 0, m.start()) + 1
        problems.add(css, "line %d names the side %r outright: it will not mirror" % (line, m.group(1)))
    if bare.count("{") != bare.count("}"):
        problems.add(css, "unbalanced braces")
    js = os.path.join(folder, "console.js")
    script = read_or_report(js, problems)
    for name in INLINE_SCRIPT_NAMES:
        if re.search(r"\bfunction\s+%s\s*\(|\b(var|let|const)\s+%s\b|(^|[^.\w])%s\s*=[^=]" % (name, name, name),
                     script, re.M):
            problems.add(js, "redefines %s, which the page's inline script defines" % name)


# The page description and the help links of its widgets


class Widget:
    def __init__(self, name, cls, node, parent, help_anchor=None):
        self.name, self.cls, self.node, self.parent = name, cls, node, parent
        self.help = (cls not in NO_HELP_ANCHOR) if help_anchor is None else help_anchor

    def path(self):
        names, w = [], self
        while w is not None:
            names.insert(0, w.name)
            w = w.parent
        return "/".join(names) or "/"


def help_url(w):
    """(hpage, anchor) of the help link written for the widget, or None."""
    parts, cur = [], w
    while cur is not None:
        node = cur.node
        anchor = node.get("hanchor", "") if node is not None else ""
        page = node.get("hpage", "") if node is not None else ""
        if anchor == "" or (anchor == "*" and cur is not w):
            if cur.help:
                parts.insert(0, cur.name)
        elif anchor == ">>":
            parts = []
        elif anchor == ">":
            parts = [cur.name] if cur.help else []
        elif anchor != "*":
            parts.insert(0, anchor)
        if page:
            return page, "-".join(parts).upper()
        if anchor == "*" and cur is w:
            return None
        cur = cur.parent
    return None


def objs(container):
    kids = container.find("children") if container is not None else None
    for o in kids.findall("obj") if kids is not None else []:
        if system_holds(o.get("system")) and o.get("class") and o.get("name"):
            yield o


def walk_description(root, visit):
    """Builds the widgets of the description as the console does, calling visit on each."""

    def build(obj, parent):
        w = Widget(obj.get("name"), obj.get("class"), obj, parent)
        visit(w)
        children(w)

    def children(w):
        node, cls = w.node, w.cls
        for o in objs(node):
            build(o, w)
        if cls in LISTS and node is not None and node.find("elements") is not None:
            elements = node.find("elements")
            single = node.get("single", "item")
            item = Widget(single + "@0", node.get("itemclass", "wlistitem"), elements, w, False)
            for form_node in [elements] + elements.findall("add"):
                form = Widget("edit", elements.get("editclass", "wlistitemautoform"), form_node, item)
                visit(form)
                for o in objs(form_node):
                    build(o, form)
            visit(Widget("del", elements.get("delclass", "wdellistitemform"), None, item))
        elif cls == "wsingleedit" and node is not None and node.find("child") is not None:
            form = Widget("edit", node.get("editclass", "wautoform"), node.find("child"), w, False)
            visit(form)
            for o in objs(form.node):
                build(o, form)
        elif cls in SWITCHERS and node is not None:
            options = node.find("options")
            for option in options.findall("option") if options is not None else []:
                if system_holds(option.get("system")) and option.get("key") is not None:
                    pane = Widget(option.get("key") + "Pane", "wpane", option.find("pane"), w)
                    for o in objs(pane.node):
                        build(o, pane)
        elif cls == "wpassword":
            for name in ("$pass1", "$pass2"):
                visit(Widget(name, "wtext", None, w))

    top = Widget("", "wautoform", root, None)
    visit(top)
    children(top)


def check_description(path, help_pages, dictionary, console_folder, problems):
    root = parse_xml_or_report(path, problems)
    if root is None:
        return []
    links = []

    def visit(w):
        if w.cls in FORMS or (w.cls in LABELLED and not (w.cls in LISTS and w.node is not None
                                                          and w.node.get("topname") == "yes")):
            url = help_url(w)
            if url is not None:
                links.append((w, url))

    walk_description(root, visit)
    for w, (page, anchor) in links:
        if page not in help_pages:
            problems.add(path, "%s links the help page %s.html, which does not exist" % (w.path(), page))
        elif anchor and anchor not in help_pages[page]:
            problems.add(path, "%s links %s.html#%s, which has no such anchor" % (w.path(), page, anchor))
    images = []
    for icon in root.iter("icon"):
        if icon.get("img") and system_holds(icon.get("system")):
            images.append(icon.get("img"))
    for el in root.iter():
        texts = [el.get(a) for a in ("fname", "caption", "description", "sep", "unit")]
        if el.tag == "option":
            texts.append(el.get("value"))
        if el.tag == "obj" and el.get("class") == "whtml":
            texts.append(el.text)
        for text in texts:
            for i in expressions(text or ""):
                if i and i != "@" and i != "_qs_version_" and i.lower() not in dictionary:
                    problems.add(path, "the expression @%s (%s %s) is not in the dictionary"
                                 % (i, el.tag, el.get("name") or el.get("key") or ""))
    return images


def check(root, pages=None):
    problems = Problems()
    dictionary = {i.lower() for i in check_dictionary(os.path.join(root, DICTIONARY), problems)}
    help_pages = check_help(os.path.join(root, HELP_FOLDER), problems)
    console_folder = os.path.join(root, CONSOLE_FOLDER)
    check_style_and_script(console_folder, problems)
    images = list(FIXED_IMAGES)
    description = pages or os.path.join(root, DESCRIPTION)
    if pages or os.path.isfile(description):
        images += check_description(description, help_pages, dictionary, console_folder, problems)
    check_images(console_folder, images, problems)
    return problems.items


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description="Checks the console's data and resource files.")
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(here)), help="the repository")
    parser.add_argument("--pages", help="the page description (default: console/data/pages.xml when present)")
    args = parser.parse_args()
    items = check(args.root, args.pages)
    for item in items:
        print(item)
    print("%d problem(s)" % len(items))
    return 1 if items else 0


if __name__ == "__main__":
    sys.exit(main())
