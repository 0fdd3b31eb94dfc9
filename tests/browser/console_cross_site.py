#!/usr/bin/python3
"""Forged changes in headless Chromium: pages served from another port of
127.0.0.1, which hide their address (no-referrer), navigate to the console,
auto-submit forms to it and load it as an image, to change the password and
the database settings. Nothing may change. The same is tried against the
console at a non-loopback address of the machine when it has one, where
Chromium sends no Sec-Fetch-* headers. The console's own pages still change
the password, save the settings and install.

    console_cross_site.py <kxappsvr> <demo program folder> <source folder> <artefact folder>

Exits 77 (skipped) when Chromium, its driver or Selenium is missing, unless
KX_REQUIRE_BROWSER=1 (as in CI), which makes that a failure.
"""
import html
import http.server
import os
import shutil
import socket
import sys
import tempfile
import threading
import traceback

sys.dont_write_bytecode = True  # nothing is written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import console_pages as harness  # noqa: E402

HIDDEN = '<meta name="referrer" content="no-referrer">'


def attack_pages(console):
    """The other site's pages, each aimed at the console at the given base."""
    password = console + "/config?tab=security&pass1=evil1&pass2=evil1"
    fields = {"tab": "database", "feature": "database_setup", "submit_form": "true", "dbbinary": "/bin/sh",
              "dbenvvars": "BASH_ENV=x"}
    inputs = "".join('<input type="hidden" name="%s" value="%s">' % (k, html.escape(v)) for k, v in fields.items())
    done = "document.title = 'done';"
    return {
        "navigate.html": "<html><head>%s</head><body><script>location.href = %r;</script></body></html>"
                         % (HIDDEN, password),
        "get-form.html": "<html><head>%s</head><body><form method=\"get\" action=\"%s/config\">%s</form>"
                         "<script>document.forms[0].submit();</script></body></html>" % (HIDDEN, console, inputs),
        "post-form.html": "<html><head>%s</head><body><form method=\"post\" action=\"%s/config?tab=security\">"
                          "<input name=\"pass1\" value=\"evil2\"><input name=\"pass2\" value=\"evil2\"></form>"
                          "<script>document.forms[0].submit();</script></body></html>" % (HIDDEN, console),
        "image.html": "<html><head>%s<title>loading</title></head><body><img src=\"%s\" onload=\"%s\" "
                      "onerror=\"%s\"></body></html>" % (HIDDEN, password.replace("evil1", "evil3"), done, done),
    }


class OtherSite:
    """A small HTTP server on another port of 127.0.0.1 serving a folder."""

    def __init__(self, folder):
        handler = lambda *a, **k: http.server.SimpleHTTPRequestHandler(*a, directory=folder, **k)  # noqa: E731
        http.server.SimpleHTTPRequestHandler.log_message = lambda *a: None
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def machine_address():
    """An IPv4 address of this machine other than loopback, or None. The
    UDP connect sends nothing; it only picks the outgoing interface."""
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.connect(("192.0.2.254", 9))
            address = s.getsockname()[0]
    except OSError:
        return None
    return None if address.startswith("127.") or address == "0.0.0.0" else address


def run(server, fakes, source, artefacts):
    from selenium.webdriver.common.by import By

    check = harness.Check()
    os.makedirs(artefacts, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="kxbrowser-xsite-")
    pages = tempfile.mkdtemp(prefix="kxbrowser-other-")
    profile = tempfile.mkdtemp(prefix="kxchromium-")
    proc = None
    driver = None
    other = None
    try:
        proc, port, demo = harness.start_example_server(server, fakes, source, folder)
        if proc is None:
            check(False, "the server did not come up")
            return check.failures
        other = OtherSite(pages)
        driver = harness.start_chromium(profile)
        password_file = os.path.join(folder, "config", "admin_password.conf")
        settings_file = os.path.join(folder, "config", "dbc_database.conf")

        def read(path):
            with open(path) as f:
                return f.read()

        def until(condition):
            return harness.wait_until(driver, condition)

        consoles = [("loopback", "http://127.0.0.1:%d" % port)]
        address = machine_address()
        if address:
            consoles.append(("address " + address, "http://%s:%d" % (address, port)))
        else:
            print("note: no non-loopback address; only the loopback console is tried")

        for label, console in consoles:
            # A folder of pages for each console: the browser may keep the
            # pages of the last one in its cache under the same names.
            site = label.replace(" ", "-")
            os.makedirs(os.path.join(pages, site))
            for name, text in attack_pages(console).items():
                with open(os.path.join(pages, site, name), "w") as f:
                    f.write(text)
            before = (read(password_file), read(settings_file))
            for name in ("navigate.html", "get-form.html", "post-form.html"):
                driver.get("http://127.0.0.1:%d/%s/%s" % (other.port, site, name))
                check(until(lambda: driver.current_url.startswith(console + "/config")
                            and "Cross-site request refused." in driver.page_source),
                      "%s: %s reached the console and was refused (%s)" % (label, name, driver.current_url))
                driver.save_screenshot(os.path.join(artefacts, "cross-site-%s-%s.png"
                                                    % (label.replace(" ", "-"), name[:-5])))
            driver.get("http://127.0.0.1:%d/%s/image.html" % (other.port, site))
            check(until(lambda: driver.title == "done"), "%s: the image request ended" % label)
            check((read(password_file), read(settings_file)) == before,
                  "%s: the forged requests changed nothing" % label)

            # The console's own security page still changes the password.
            driver.get(console + "/config?tab=security")
            driver.find_element(By.ID, "pass1").send_keys("own pass")
            driver.find_element(By.ID, "pass2").send_keys("own pass")
            driver.find_element(By.LINK_TEXT, "Save Changes").click()
            check(until(lambda: "Thank you, your password has been updated." in driver.page_source),
                  "%s: the security page changes the password" % label)
            check(read(password_file) != before[0], "%s: the password file was rewritten" % label)

        # The console's own database page still saves and installs.
        console = consoles[-1][1]
        # (A change typed into the address bar would be refused: over plain
        # HTTP to an address Chromium says nothing of where it came from.)
        driver.get(console + "/config?tab=database")
        field = driver.find_element(By.ID, "dbbinary")
        field.clear()
        field.send_keys(demo)
        driver.find_element(By.LINK_TEXT, "Save Changes").click()
        check(until(lambda: "Thank you, your changes have been saved." in driver.page_source),
              "the database page saves")
        driver.find_element(By.LINK_TEXT, "Show the installation form").click()
        check(until(lambda: driver.find_element(By.ID, "install_skelvane").is_displayed()),
              "the installation form shows")
        driver.find_element(By.LINK_TEXT, "Install").click()
        check(until(lambda: "successfully installed" in driver.page_source), "the installation form installs")
        check("dm_password" not in driver.current_url, "the installation's passwords stay out of the address")
        driver.save_screenshot(os.path.join(artefacts, "cross-site-own-install.png"))
    except Exception:
        traceback.print_exc()
        check(False, "the browser run raised an exception")
    finally:
        if other is not None:
            other.close()
        harness.end_browser_run(driver, [proc], [folder, pages, profile])
    return check.failures


def main():
    return harness.main_for(run)


if __name__ == "__main__":
    sys.exit(main())
