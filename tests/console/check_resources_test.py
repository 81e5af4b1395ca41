#!/usr/bin/python3
"""Faults that check_resources.py must find: each case copies the repository's console data
and resources into a temporary folder, breaks one thing and expects one report naming it.

Run: /usr/bin/python3 tests/console/check_resources_test.py
"""
import os
import shutil
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import check_resources as cr  # noqa: E402

REPO = os.path.dirname(os.path.dirname(HERE))
HELP = cr.HELP_FOLDER
CONSOLE = cr.CONSOLE_FOLDER

# A small description: pages with help pages and anchors as the console's pages use them.
DESCRIPTION = """<?xml version="1.0" encoding="UTF-8"?>
<root><children>
  <obj class="wautoform" name="console" fname="@console_configuration" hpage="console">
    <children>
      <obj class="wiconpanel" name="panel" dpath=""><icon fname="@language" href="language" img="language"/></obj>
      <obj class="wautoform" name="credentials" fname="@access_credentials" dpath="">
        <children>
          <obj class="wtext" name="login" fname="@login"/>
          <obj class="wpassword" name="password"/>
        </children>
      </obj>
      <obj class="wlangform" name="language" fname="@language"/>
      <obj class="wautoform" name="parameters" fname="@parameters" dpath="">
        <children>
          <obj class="wboolpane" name="$ishttps" fname="@protocol">
            <options>
              <option key="no" value="HTTP"><pane><children>
                <obj class="wtextselect" name="port" fname="@port"/></children></pane></option>
              <option key="yes" value="HTTPS" system="win32"><pane><children>
                <obj class="wtextselect" name="winonly" fname="@port"/></children></pane></option>
            </options>
          </obj>
          <obj class="wsingleedit" name="advanced" fname="@advanced_parameters" dpath="">
            <child><children><obj class="wbindip" name="bindip" fname="@bind_to_IP"/></children></child>
          </obj>
        </children>
      </obj>
      <obj class="wautoform" name="ipcontrol" fname="@IP_control">
        <children>
          <obj class="wlocalhostinlist" name="allow" fname="@allowed_IP" dpath="" single="ip">
            <elements><children><obj class="wiprange" name="ip" fname="@IP_address_range" dpath=""/></children>
            </elements>
          </obj>
        </children>
      </obj>
    </children>
  </obj>
</children></root>
"""


class Fixture(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="check-resources-")
        for part in (HELP, CONSOLE, cr.DICTIONARY):
            src, dst = os.path.join(REPO, part), os.path.join(self.root, part)
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            (shutil.copytree if os.path.isdir(src) else shutil.copy)(src, dst)
        self.pages = os.path.join(self.root, "pages.xml")
        self.write(self.pages, DESCRIPTION)

    def tearDown(self):
        shutil.rmtree(self.root)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    @staticmethod
    def write(path, text, mode="w"):
        with open(path, mode) as f:
            f.write(text)

    def edit(self, path, old, new):
        text = cr.read(path)
        self.assertIn(old, text)
        self.write(path, text.replace(old, new, 1))

    def problems(self):
        return cr.check(self.root, self.pages)


class CheckTest(Fixture):
    def test_the_repository_passes(self):
        self.assertEqual(self.problems(), [])

    def test_each_fault_is_reported(self):
        def help_page():
            return self.path(HELP, "console.html")

        def gif(cut=None, replace=None):
            path = self.path(CONSOLE, "edit.gif")
            self.write(path, replace if replace is not None else cr.read(path, binary=True)[:cut], "wb")

        cases = [
            ("dictionary id defined twice, in another case",
             lambda: self.edit(self.path(cr.DICTIONARY), "<lang>English</lang>",
                               '<lang>English</lang><expr id="OK">again</expr>'), "defined twice"),
            ("dictionary not well-formed",
             lambda: self.edit(self.path(cr.DICTIONARY), "</dico>", "</dic>"), "not a readable XML file"),
            ("dictionary without choose_language",
             lambda: self.edit(self.path(cr.DICTIONARY), 'id="choose_language"', 'id="choose_lang"'),
             "choose_language is missing"),
            ("help page with a misnested tag",
             lambda: self.edit(help_page(), "</h1>", "</h2>"), "HTML parse error"),
            ("help page with an id twice",
             lambda: self.edit(help_page(), 'id="CONSOLE-PARAMETERS"', 'id="CONSOLE"'), "used twice"),
            ("help link to an anchor that is gone",
             lambda: self.edit(self.path(HELP, "index.html"), 'console.html#CONSOLE-LANGUAGE',
                               'console.html#CONSOLE-NOSUCH'), "has no id 'CONSOLE-NOSUCH'"),
            ("help link to a page that is gone",
             lambda: os.remove(self.path(HELP, "host-ug.html")), "leads to no help page"),
            ("widget's help anchor missing from its page",
             lambda: self.edit(help_page(), 'id="CONSOLE-PARAMETERS-ADVANCED-BINDIP"', 'id="X"'),
             "/console/parameters/advanced/edit/bindip links console.html#CONSOLE-PARAMETERS-ADVANCED-BINDIP"),
            ("help page of a widget missing",
             lambda: self.edit(self.pages, 'hpage="console"', 'hpage="konsole"'), "konsole.html, which does"),
            ("expression not in the dictionary",
             lambda: self.edit(self.pages, 'fname="@login"', 'fname="@logon;"'), "@logon (obj login)"),
            ("truncated GIF",
             lambda: gif(cut=-20), "edit.gif: truncated data"),
            ("GIF without its trailer",
             lambda: gif(cut=-1), "edit.gif: no trailer"),
            ("not a GIF at all",
             lambda: gif(replace=b"\x89PNG\r\n\x1a\n" + b"\0" * 40), "edit.gif: no GIF header"),
            ("image the console writes is missing",
             lambda: os.remove(self.path(CONSOLE, "qm-rtl.gif")), "qm-rtl.gif is missing"),
            ("panel icon of the description is missing",
             lambda: os.remove(self.path(CONSOLE, "language.gif")), "language.gif is missing"),
            ("favicon entry outside the file",
             lambda: self.write(self.path(CONSOLE, "favicon.ico"),
                                cr.read(self.path(CONSOLE, "favicon.ico"), binary=True)[:200], "wb"),
             "lies outside the file"),
            ("style sheet names a side outright",
             lambda: self.edit(self.path(CONSOLE, "console.css"), "text-align: %right%;", "text-align: right;"),
             "names the side 'right' outright"),
            ("style sheet with an unknown placeholder",
             lambda: self.edit(self.path(CONSOLE, "console.css"), "float: %left%;", "float: %start%;"),
             "unknown placeholder %start%"),
            ("script redefines an inline function",
             lambda: self.write(self.path(CONSOLE, "console.js"), "\nfunction showItem(id, on) {}\n", "a"),
             "redefines showItem"),
        ]
        for name, breaks, expected in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                breaks()
                found = self.problems()
                self.assertTrue(any(expected in p for p in found), "%s not in %s" % (expected, found))


class HelpUrlTest(unittest.TestCase):
    """The help link of a widget, from the anchors and help pages of it and its ancestors."""

    @staticmethod
    def chain(*levels):
        # levels: (name, class, attributes) from the outermost widget down.
        w = None
        for name, cls, attrs in levels:
            w = cr.Widget(name, cls, ET.Element("obj", attrs), w)
        return w

    def test_walk(self):
        cases = [
            ("names from the page down, upper-cased",
             [("", "wautoform", {}), ("hosts", "wpathform", {"hpage": "hosts"}), ("edit", "wautoform", {}),
              ("port", "wport", {})], ("hosts", "EDIT-PORT")),
            ("the page's own name joins when it has the flag",
             [("server", "wautoform", {"hpage": "server"}), ("timeout", "wnumber", {})], ("server", "SERVER-TIMEOUT")),
            ("'>>' drops what was collected below",
             [("p", "wautoform", {"hpage": "h", "hanchor": ">>"}), ("f", "wtext", {})], ("h", "")),
            ("'>' keeps only the widget's own name",
             [("p", "wautoform", {"hpage": "h"}), ("q", "wautoform", {"hanchor": ">"}), ("f", "wtext", {})],
             ("h", "P-Q")),
            ("another value stands for the widget",
             [("p", "wautoform", {"hpage": "h"}), ("f", "wtext", {"hanchor": "port"})], ("h", "P-PORT")),
            ("'*' on the widget itself ends the walk there",
             [("p", "wautoform", {"hpage": "h"}), ("f", "wtext", {"hanchor": "*"})], None),
            ("'*' above the widget counts as no anchor",
             [("p", "wautoform", {"hpage": "h"}), ("q", "wautoform", {"hanchor": "*"}), ("f", "wtext", {})],
             ("h", "P-Q-F")),
            ("no help page up to the root",
             [("", "wautoform", {}), ("f", "wtext", {})], None),
        ]
        for name, levels, expected in cases:
            with self.subTest(name):
                self.assertEqual(cr.help_url(self.chain(*levels)), expected)

    def test_system_conditions(self):
        cases = [(None, True), ("unix", True), ("macosx", True), ("ssl", True), ("npipes", True),
                 ("win32", False), ("linux", False), ("all", False), ("!all", True), ("!win32", False),
                 ("win32 aspnet", False), ("unix ssl", True), ("nosuchtoken", True)]
        for value, holds in cases:
            with self.subTest(value):
                self.assertEqual(cr.system_holds(value), holds)

    def test_expressions(self):
        cases = [("@help", ["help"]), ("@help x", ["help"]), ("a@@;b", ["@"]), ("@enable_sni; (@recommended;)",
                 ["enable_sni", "recommended"]), ("@days;:@hours;:@seconds", ["days", "hours", "seconds"]),
                 ("TLS 1.2", [])]
        for text, ids in cases:
            with self.subTest(text):
                self.assertEqual(cr.expressions(text), ids)


if __name__ == "__main__":
    unittest.main()
