"""Headless Chromium for the console's browser tests (chromium-driver, selenium; the Debian
python): a fresh profile, no sandbox only as root, the browser's log kept, and Basic
credentials sent with every request through the DevTools protocol."""
import base64
import contextlib
import os
import shutil
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service


def basic(login, password):
    """The Authorization header's value for the credentials."""
    return "Basic " + base64.b64encode(("%s:%s" % (login, password)).encode()).decode()


@contextlib.contextmanager
def session(login=None, password=None):
    """A browser for the with block; with credentials, every request carries them."""
    profile = tempfile.mkdtemp(prefix="kws-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless=new", "--disable-dev-shm-usage", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--user-data-dir=" + profile):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        if login is not None:
            send_credentials(driver, login, password)
        yield driver
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


def send_credentials(driver, login, password):
    driver.execute_cdp_cmd("Network.enable", {})
    driver.execute_cdp_cmd("Network.setExtraHTTPHeaders", {"headers": {"Authorization": basic(login, password)}})


def severe_log(driver):
    """The errors the browser logged since the last call."""
    return [e for e in driver.get_log("browser") if e.get("level") == "SEVERE"]
