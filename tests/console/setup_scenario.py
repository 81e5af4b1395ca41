#!/usr/bin/python3
"""A new user sets up a server through the console only, in headless Chromium, as a person
would: clicks, typed text and choices in drop-downs, from the language question to the
restart. Steps: the language; the console's credentials, then the log-in; a host (HTTP
port, name, documents path, log file); a user with a password, a group holding it and an
access-control rule for /private allowing the user; the Combined log format for the host
and a custom log format of the server; a private key and a self-signed certificate for the
host's name; the host on HTTP and HTTPS with that certificate; Restart.

Run with the Debian python: /usr/bin/python3 setup_scenario.py CONSOLE_URL DOCUMENTS_PATH.
Prints each step, the first failure with the page it happened on, and exits with 1 on a
failure, 0 when every step went through.
"""
import sys

from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

import chromium

LOGIN, PASSWORD = "admin", "secret"
HOST_NAME, HTTP_PORT, HTTPS_PORT = "www.example.test", "8081", "8443"
USER, USER_PASSWORD, GROUP = "ann", "pw", "staff"
HOST = "/hosts/host@1/edit"  # the second host: the built-in default is the first


class StepFailed(Exception):
    pass


class Browser:
    def __init__(self, driver, base):
        self.d, self.base = driver, base.rstrip("/")

    def go(self, path):
        self.d.get(self.base + path)

    def path(self):
        return self.d.current_url[len(self.base):] or "/"

    def by_name(self, name):
        found = self.d.find_elements(By.NAME, name)
        if not found:
            raise StepFailed("no field %s on %s" % (name, self.path()))
        return found[0]

    def type(self, name, text):
        e = self.by_name(name)
        e.clear()
        e.send_keys(text)

    def choose(self, name, key):
        Select(self.by_name(name)).select_by_value(key)

    def tick(self, row, label):
        """Ticks the checkbox labelled so among the checkboxes of the field row."""
        for box in self.d.find_elements(By.CSS_SELECTOR, "input[type=checkbox]"):
            name = box.get_attribute("name") or ""
            if not name.startswith(row):
                continue
            text = self.d.execute_script(
                "var l = arguments[0].labels; return l && l.length ? l[0].textContent : '';", box)
            if label in (text or "") or name.endswith("/" + label) or box.get_attribute("value") == label:
                if not box.is_selected():
                    box.click()
                return
        raise StepFailed("no checkbox %s in %s on %s" % (label, row, self.path()))

    def press(self, match):
        """Presses the button whose name ends with match, else whose caption holds it."""
        buttons = self.d.find_elements(By.CSS_SELECTOR, "input[type=submit],input[type=image]")
        chosen = [b for b in buttons if (b.get_attribute("name") or "").endswith(match) and b.is_displayed()]
        chosen = chosen or [b for b in buttons if match in (b.get_attribute("value") or "") and b.is_displayed()]
        if not chosen:
            raise StepFailed("no button %s on %s" % (match, self.path()))
        old = self.d.find_element(By.TAG_NAME, "html")
        chosen[0].click()
        WebDriverWait(self.d, 30).until(lambda d: _stale(old))

    def ok(self, then=None):
        here = self.path()
        self.press("OK")
        errors = self.d.find_elements(By.CLASS_NAME, "wform_error")
        if errors:
            raise StepFailed("OK on %s: %s" % (here, errors[0].text))
        if then is not None and self.path() != then:
            raise StepFailed("OK on %s led to %s, not %s" % (here, self.path(), then))


def _stale(element):
    try:
        element.is_enabled()
        return False
    except WebDriverException:
        return True


def log_in(b):
    """From a fresh console's language question to the first page behind the new credentials."""
    step("language")
    b.go("/")
    if b.path() != "/console/language":
        raise StepFailed("a fresh console opens on %s, not the language page" % b.path())
    b.press("/console/language/en")

    step("credentials and log-in")
    if b.path() != "/console/credentials":
        raise StepFailed("after the language comes %s, not the credentials" % b.path())
    b.type("/console/credentials/login", LOGIN)
    b.type("/console/credentials/password/$pass1", PASSWORD)
    b.type("/console/credentials/password/$pass2", PASSWORD)
    b.ok()
    # The console now asks for the new credentials (a 401 the browser logs), as it says.
    chromium.severe_log(b.d)
    chromium.send_credentials(b.d, LOGIN, PASSWORD)
    b.go("/")
    if "Keldon Web Server Console" not in b.d.title:
        raise StepFailed("the first page after logging in is %r" % b.d.title)


def add_host(b, name, documents, log=None):
    """A host on HTTP_PORT, added from the host list."""
    step("a host")
    b.go("/")
    b.press("hosts.badd")
    b.choose(HOST + "/$ishttps", "0")
    b.choose(HOST + "/$ishttps/0Pane/port", "")
    b.type(HOST + "/$ishttps/0Pane/port/$other", HTTP_PORT)
    b.type(HOST + "/name", name)
    b.type(HOST + "/path", documents)
    if log is not None:
        b.type(HOST + "/log", log)
    b.ok("/")


def add_key(b, name):
    """An RSA 2048 private key made in the key store."""
    b.go("/certificates")
    b.press("pkeys.badd")
    key = "/certificates/pkeys/pkey@0/edit"
    b.type(key + "/name", name)
    b.choose(key + "/$action", "0")
    b.choose(key + "/$action/0Pane/$type", "rsa2048")
    b.ok("/certificates")


def both_ports(b, certificate_type, field, value):
    """The host on HTTP_PORT and HTTPS_PORT, its certificate of the type given by the field."""
    general = HOST + "/general"
    b.go(general)
    b.choose(general + "/$ishttps", "2")
    b.choose(general + "/$ishttps/2Pane/port", "")
    b.type(general + "/$ishttps/2Pane/port/$other", HTTP_PORT)
    b.choose(general + "/$ishttps/2Pane/secureport", "")
    b.type(general + "/$ishttps/2Pane/secureport/$other", HTTPS_PORT)
    b.choose(general + "/$ishttps/2Pane/certificatetype", certificate_type)
    b.choose(general + "/$ishttps/2Pane/certificatetype/%sPane/%s" % (certificate_type, field), value)
    b.ok()


def set_up(b, documents):
    log_in(b)
    add_host(b, HOST_NAME, documents, "log/www.log")

    step("a user, a group and an access-control rule")
    b.go(HOST + "/ug")
    b.press("users.badd")
    user = HOST + "/ug/users/user@0/edit"
    b.type(user + "/name", USER)
    b.type(user + "/password/$pass1", USER_PASSWORD)
    b.type(user + "/password/$pass2", USER_PASSWORD)
    b.ok(HOST + "/ug")
    b.press("groups.badd")
    group = HOST + "/ug/groups/group@0/edit"
    b.type(group + "/name", GROUP)
    b.tick(group + "/members", USER)
    b.ok(HOST + "/ug")
    b.go(HOST + "/ac")
    b.press("rules.badd")
    rule = HOST + "/ac/rules/rule@0/edit"
    b.type(rule + "/path", "/private")
    b.type(rule + "/realm", "Private")
    b.tick(rule + "/allow", USER)
    b.ok(HOST + "/ac")

    step("the Combined log format, and a custom format of the server")
    b.go(HOST + "/log")
    b.choose(HOST + "/log/format", ".combined")
    b.ok()
    b.go("/server/log")
    b.press("formats.badd")
    b.type("/server/log/formats/format@0/edit/name", "mine")
    b.ok("/server/log")
    b.go("/server/log/formats/format@0/edit")
    b.press("fields.badd")
    field = "/server/log/formats/format@0/edit/fields/field@0/edit"
    b.choose(field + "/source", "x-general")
    b.choose(field + "/source/x-generalPane/attr", "cs-uri")
    b.ok("/server/log/formats/format@0/edit")
    b.ok("/server/log")

    step("a private key and a self-signed certificate")
    add_key(b, "k1")
    b.press("certs.badd")
    cert = "/certificates/certs/cert@0/edit"
    b.type(cert + "/name", "c1")
    b.choose(cert + "/pkey", "k1")
    b.choose(cert + "/$type", "1")
    b.type(cert + "/$type/1Pane/$commonname", HOST_NAME)
    b.ok("/certificates")

    step("the host on HTTP and HTTPS with the certificate")
    both_ports(b, "store", "certificate", "c1")

    step("restart")
    b.go("/")
    b.press("/restart")


def step(what):
    print("step: " + what)
    sys.stdout.flush()


def main():
    base, documents = sys.argv[1:3]
    with chromium.session() as driver:
        b = Browser(driver, base)
        try:
            set_up(b, documents)
        except (StepFailed, WebDriverException) as e:
            print("FAILED: %s" % e)
            print("on %s:\n%s" % (b.path(), driver.page_source[:3000]))
            return 1
        errors = chromium.severe_log(driver)
        if errors:
            print("FAILED: the browser logged errors: %r" % errors)
            return 1
    print("set up through the console")
    return 0


if __name__ == "__main__":
    sys.exit(main())
