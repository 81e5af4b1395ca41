#!/usr/bin/python3
"""A new user wins a certificate through the console, in headless Chromium: the language and
credentials; a private key; an ACME account whose directory is typed as free text; a host on
HTTP and HTTPS whose certificate comes from that account, http-01 disabled and dns-01 manual;
Restart. The new process's pages then say the bot has challenges; its page shows the TXT
line, which the script sets at the challenge test server's DNS before pressing "Test DNS-01
Challenge"; once the certificate is ready, Restart again.

Run with the Debian python: /usr/bin/python3 acme_scenario.py CONSOLE_URL DIRECTORY_URL
CHALLENGE_SERVER_URL DOCUMENTS_PATH. Exits with 1 on a failure, 0 when every step went through.
"""
import json
import re
import sys
import time
import urllib.request

from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.by import By

import chromium
from setup_scenario import HOST, Browser, StepFailed, add_host, add_key, both_ports, log_in, step

HOST_NAME = "acme.example.test"
BOT = "/certificates/zididiz/edit"
BANNER = "ACME-Bot has challenges to perform."


def until(what, check, seconds=90):
    """Reloads through check until it returns something, riding out a restarting server."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            got = check()
            if got:
                return got
        except WebDriverException:
            pass
        time.sleep(1)
    raise StepFailed("no %s within %d s" % (what, seconds))


def set_up(b, directory, documents):
    log_in(b)
    step("a private key and an ACME account with a typed directory")
    add_key(b, "acct")
    b.go("/certificates/acme/edit")
    b.press("accounts.badd")
    account = "/certificates/acme/edit/accounts/account@0/edit"
    b.type(account + "/name", "pebble")
    b.choose(account + "/directory", "")
    b.type(account + "/directory/$other", directory)
    b.choose(account + "/pkey", "acct")
    b.type(account + "/email", "admin@example.test")
    b.ok("/certificates/acme/edit")
    b.ok()

    add_host(b, HOST_NAME, documents)
    step("its certificate from the account, by dns-01 only")
    both_ports(b, "acme", "account", "pebble")
    acme = HOST + "/general/advanced/edit/securelayer/edit/acme/edit"
    b.go(acme)
    b.choose(acme + "/http01", "disabled")
    b.choose(acme + "/dns01", "manual")
    b.ok()

    step("restart")
    b.go("/")
    b.press("/restart")


def challenge(b, challenges):
    step("another page names the bot's challenges")

    def banner():
        b.go("/")
        return [a for a in b.d.find_elements(By.CSS_SELECTOR, ".wform_info a")
                if BANNER in b.d.find_element(By.CLASS_NAME, "wform_info").text]

    link = until("banner", banner)[0]
    if not link.get_attribute("href").endswith(BOT):
        raise StepFailed("the banner links %s" % link.get_attribute("href"))
    link.click()

    step("the TXT line, set at the DNS")
    line = until("TXT line", lambda: b.d.find_elements(By.CSS_SELECTOR, ".wacmechallenge pre") or b.go(BOT))
    text = line[0].text
    m = re.fullmatch(r'(_acme-challenge\.%s\.) 300 IN TXT "([^"]+)"' % re.escape(HOST_NAME), text.strip())
    if not m:
        raise StepFailed("the challenge reads %r" % text)
    body = json.dumps({"host": m.group(1), "value": m.group(2)}).encode()
    urllib.request.urlopen(urllib.request.Request(challenges + "/set-txt", data=body), timeout=10).read()
    b.press("Test DNS-01 Challenge")

    step("the certificate is ready")

    def ready():
        b.go(BOT)
        return "The certificate is ready for future use" in b.d.find_element(By.TAG_NAME, "body").text

    until("ready certificate", ready)
    b.go("/")
    if BANNER in b.d.find_element(By.TAG_NAME, "body").text:
        raise StepFailed("the banner stays once the bot page was shown")

    step("restart from the order")
    b.go(BOT)
    b.press("Restart")


def main():
    base, directory, challenges, documents = sys.argv[1:5]
    with chromium.session() as driver:
        b = Browser(driver, base)
        try:
            set_up(b, directory, documents)
            challenge(b, challenges)
        except (StepFailed, WebDriverException) as e:
            print("FAILED: %s" % e)
            print("on %s:\n%s" % (b.path(), driver.page_source[:4000]))
            return 1
    print("certificate won through the console")
    return 0


if __name__ == "__main__":
    sys.exit(main())
