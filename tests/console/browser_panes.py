#!/usr/bin/python3
"""Drives a console form with pane switchers and a drop-down with a free-text field in
headless Chromium (chromium-driver, selenium) and checks what the page's own script shows:
exactly the rows of the chosen panes, never the pane headers, the free-text field only for
the free-text entry (focused when chosen), and no error in the browser's log.

Run with the Debian python: /usr/bin/python3 browser_panes.py URL LOGIN PASSWORD. Prints
each failed check and exits with 1 when there is one, 0 otherwise.
"""
import sys

from selenium.webdriver.support.ui import Select

import chromium

# The switchers of the form at URL, their panes (option key -> rows of the pane's fields).
SWITCHERS = {
    "_f_m": {"a": ["_f_m_aPane_x_Pane"], "b": ["_f_m_bPane_y_Pane"], "c": []},
    "_f_$bp": {"no": [], "yes": ["_f_$bp_yesPane_cert_Pane"]},
    "_f_$tp": {"0": ["_f_$tp_0Pane_port_Pane"], "1": ["_f_$tp_1Pane_secure_Pane"],
               "2": ["_f_$tp_2Pane_port_Pane", "_f_$tp_2Pane_secure_Pane"]},
}
OTHER = "_f_ts_$other"

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def element(driver, id_):
    return driver.execute_script("return document.getElementById(arguments[0]);", id_)


def shown(driver, id_):
    e = element(driver, id_)
    return e is not None and e.is_displayed()


def check_switcher(driver, switcher, chosen, step):
    for key, rows in SWITCHERS[switcher].items():
        pane = switcher + "_" + key + "Pane_Pane"
        check(element(driver, pane) is not None, "%s: the pane %s is on the page" % (step, pane))
        check(shown(driver, pane) == (key == chosen), "%s: pane %s %s" % (step, pane, "shown" if key == chosen
                                                                          else "hidden"))
        check(not shown(driver, pane + "_QHeader"), "%s: the header of %s is hidden" % (step, pane))
        for row in rows:
            check(shown(driver, row) == (key == chosen), "%s: row %s" % (step, row))


def choose(driver, switcher, key):
    Select(element(driver, switcher)).select_by_value(key)


def main():
    url, login, password = sys.argv[1:4]
    with chromium.session(login, password) as driver:
        driver.get(url)
        check(driver.title == "Form", "the form loads (title %r)" % driver.title)
        # As configured: mode a, no certificate, both ports, port 443.
        for switcher, chosen in (("_f_m", "a"), ("_f_$bp", "no"), ("_f_$tp", "2")):
            check_switcher(driver, switcher, chosen, "at load")
        check(not shown(driver, OTHER), "at load: the free-text field is hidden for an option")
        for switcher, key in (("_f_m", "b"), ("_f_m", "c"), ("_f_$bp", "yes"), ("_f_$tp", "0"), ("_f_$tp", "1")):
            choose(driver, switcher, key)
            check_switcher(driver, switcher, key, "after choosing %s in %s" % (key, switcher))
        check_switcher(driver, "_f_m", "c", "the other switchers left alone")
        choose(driver, "_f_ts", "")
        check(shown(driver, OTHER), "the free-text entry shows the free-text field")
        focused = driver.execute_script("return document.activeElement ? document.activeElement.id : '';")
        check(focused == OTHER, "and focuses it (focus on %r)" % focused)
        choose(driver, "_f_ts", "443")
        check(not shown(driver, OTHER), "an option hides it again")
        errors = chromium.severe_log(driver)
        check(not errors, "the browser's log holds no error: %r" % errors)
    for f in failures:
        print("FAILED: " + f)
    print("%d check(s) failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
