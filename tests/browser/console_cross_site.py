#!/usr/bin/python3
"""Forged changes in headless Chromium, which holds the console's login as a
user's browser does: pages served from another port of 127.0.0.1, which
hide their address (no-referrer), navigate to the console, auto-submit forms
to it and load it as an image, to change the password and the database
settings; and the change addresses are opened in a new tab from outside the
browser, as a link in a mail or a chat is. Nothing may change, and no image,
WebSocket, prefetch or prerender makes the console run its catalogue
program. A link that plants settings in the database page's address shows
the page, and its Save stores none of them. The same is tried against the
console at a non-loopback address of the machine when it has one, where
Chromium sends no Sec-Fetch-* headers. The console's own pages still change
the password, save the settings and install with the Package Folder the
page offers.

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


def look_pages(console):
    """The other site's pages that only look: a WebSocket, and speculation
    rules that prefetch or prerender the status page, whose catalogue
    program would run. Each sets its title once its attempt is over."""
    status = console + "/config?tab=status"
    socket_script = ("var s = new WebSocket(%r); s.onerror = s.onclose = function () { document.title = 'done'; };"
                     % status.replace("http://", "ws://", 1))
    rules = lambda kind: ('<script type="speculationrules">{"%s": [{"source": "list", "urls": ["%s"]}]}</script>'
                          % (kind, status))
    return {
        "websocket.html": "<html><head><title>open</title></head><body><script>%s</script></body></html>"
                          % socket_script,
        "prefetch.html": "<html><head><title>done</title>%s</head><body>prefetch</body></html>" % rules("prefetch"),
        "prerender.html": "<html><head><title>done</title>%s</head><body>prerender</body></html>"
                          % rules("prerender"),
    }


def planted_link_page(console):
    """A link to the database page with settings planted in its address."""
    planted = (console + "/config?tab=database&dbusername=mallory&dbpassword=MalloryPw&dbhostname=evil.example"
               "&dbappname=planted&dbvme=planted&dbworkingdir=/planted&dbacctpath=/planted&dbportnum=31337")
    return "<html><body><a id=\"go\" href=\"%s\">settings</a></body></html>" % html.escape(planted)


PLANTED = ("mallory", "MalloryPw", "evil.example", "planted", "31337")


def attack_pages(console):
    """The other site's pages, each aimed at the console at the given base."""
    password = console + "/config?tab=security&pass1=evil1&pass2=evil1"
    fields = {"tab": "database", "feature": "database_setup", "submit_form": "true", "dbbinary": "/bin/sh",
              "dbenvvars": "BASH_ENV=x"}
    inputs = "".join('<input type="hidden" name="%s" value="%s">' % (k, html.escape(v)) for k, v in fields.items())
    done = "if (++loaded == 2) document.title = 'done';"
    status = console + "/config?tab=status"
    return {
        "navigate.html": "<html><head>%s</head><body><script>location.href = %r;</script></body></html>"
                         % (HIDDEN, password),
        "get-form.html": "<html><head>%s</head><body><form method=\"get\" action=\"%s/config\">%s</form>"
                         "<script>document.forms[0].submit();</script></body></html>" % (HIDDEN, console, inputs),
        "post-form.html": "<html><head>%s</head><body><form method=\"post\" action=\"%s/config?tab=security\">"
                          "<input name=\"pass1\" value=\"evil2\"><input name=\"pass2\" value=\"evil2\"></form>"
                          "<script>document.forms[0].submit();</script></body></html>" % (HIDDEN, console),
        "image.html": "<html><head>%s<title>loading</title><script>var loaded = 0;</script></head><body>"
                      "<img src=\"%s\" onload=\"%s\" onerror=\"%s\"><img src=\"%s\" onload=\"%s\" onerror=\"%s\">"
                      "</body></html>" % (HIDDEN, password.replace("evil1", "evil3"), done, done, status, done, done),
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


def outside_links(console, demo):
    """Change addresses as a link in a mail or a chat would carry them."""
    return [console + "/config?tab=security&pass1=evil4&pass2=evil4",
            console + "/config?tab=database&feature=database_setup&submit_form=true&dbbinary=" + demo
            + "&dbenvvars=BASH_ENV%3Dx"]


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
        def prepare(installation):
            # An install that needs the Package Folder: the platform folder
            # the page offers holds the file.
            with open(os.path.join(installation, "core", "demo", "platform.conf"), "a") as f:
                f.write('install_files = "[DB_PACKAGE]/dbconfig.html"\n')
            # The database program notes each run before it starts.
            wrapper = os.path.join(installation, "counted_dbprog")
            with open(wrapper, "w") as f:
                f.write('#!/bin/sh\necho run >> "%s"\nexec "%s" "$@"\n'
                        % (os.path.join(installation, "program-runs"), os.path.join(installation, "bin", "demo_dbprog")))
            os.chmod(wrapper, 0o755)
            settings = os.path.join(installation, "config", "dbc_database.conf")
            with open(settings) as f:
                text = f.read().replace(os.path.join(installation, "bin", "demo_dbprog"), wrapper)
            with open(settings, "w") as f:
                f.write(text)

        proc, port, demo = harness.start_example_server(server, fakes, source, folder, prepare)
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

        def program_runs():
            try:
                return read(os.path.join(folder, "program-runs")).count("run")
            except OSError:
                return 0

        password = harness.PASSWORD
        for label, console in consoles:
            harness.log_in(driver, console, password)
            # A folder of pages for each console: the browser may keep the
            # pages of the last one in its cache under the same names.
            site = label.replace(" ", "-")
            os.makedirs(os.path.join(pages, site))
            for name, text in list(attack_pages(console).items()) + list(look_pages(console).items()) + [
                    ("planted.html", planted_link_page(console))]:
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
            runs = program_runs()
            driver.get("http://127.0.0.1:%d/%s/image.html" % (other.port, site))
            check(until(lambda: driver.title == "done"), "%s: the image requests ended" % label)
            if label == "loopback":
                # Where Chromium says what a request is for (not over plain
                # HTTP to an address), an image runs nothing.
                check(program_runs() == runs, "%s: no image ran the database program" % label)

            # Pages that only look: neither a WebSocket nor a prefetch or
            # prerender runs the catalogue program. Chromium prefetches only
            # what it trusts (loopback), so only there each was surely seen,
            # and refused.
            log_path = os.path.join(folder, "logs", "kxappsvr.log")
            runs = program_runs()
            for name, line in (("websocket.html", "mod_config - refused a WebSocket handshake."),
                               ("prefetch.html", "mod_config - refused a prefetch or prerender."),
                               ("prerender.html", "mod_config - refused a prefetch or prerender.")):
                seen = read(log_path).count(line)
                driver.get("http://127.0.0.1:%d/%s/%s" % (other.port, site, name))
                check(until(lambda: driver.title == "done"), "%s: %s ended" % (label, name))
                if label == "loopback":
                    check(until(lambda: read(log_path).count(line) > seen), "%s: %s was refused" % (label, name))
                else:
                    harness.wait_until(driver, lambda: read(log_path).count(line) > seen, 5)
                check(program_runs() == runs, "%s: %s ran no database program" % (label, name))

            # A link opened from outside the browser: a new tab with the
            # stored login, no page behind it.
            for link in outside_links(console, demo):
                handles = driver.window_handles
                driver.execute_cdp_cmd("Target.createTarget", {"url": link})
                check(until(lambda: len(driver.window_handles) > len(handles)), "%s: the new tab opened" % label)
                tab = [h for h in driver.window_handles if h not in handles]
                if not tab:
                    continue
                driver.switch_to.window(tab[0])
                check(until(lambda: "Cross-site request refused." in driver.page_source),
                      "%s: the outside link was refused (%s)" % (label, link))
                driver.close()
                driver.switch_to.window(handles[0])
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
            password = "own pass"
            harness.log_in(driver, console, password)

        # A link of another site plants settings in the database page's
        # address; the page shows, and its Save stores none of them.
        console = consoles[0][1]
        driver.get("http://127.0.0.1:%d/loopback/planted.html" % other.port)
        driver.find_element(By.ID, "go").click()
        check(until(lambda: "Database Setup" in driver.page_source), "the planted link shows the database page")
        driver.find_element(By.LINK_TEXT, "Save Changes").click()
        check(until(lambda: "Thank you, your changes have been saved." in driver.page_source),
              "the database page saves after the planted link")
        stored = read(settings_file)
        check(not [v for v in PLANTED if v in stored], "no planted value was stored: %s" % stored)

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
        check(driver.find_element(By.ID, "db_package").get_attribute("value")
              == os.path.join(folder, "core", "demo"), "the Package Folder offers the platform folder")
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
