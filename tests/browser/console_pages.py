#!/usr/bin/python3
"""Every console page in headless Chromium: the pages render with their
style sheet, the menu links lead to their pages, the platform select loads
the database page, help boxes open, a save turns the status page green, and
no script error or failed request occurs; at 1280x800 and 1920x1080 the
message banner clears the headings, help icons sit beside their fields, the
columns keep a margin and no box scrolls sideways. A screenshot of each page at each size is kept in
the artefact folder.

    console_pages.py <kxappsvr> <demo program folder> <source folder> <artefact folder>

Exits 77 (skipped) when Chromium, its driver or Selenium is missing, unless
KX_REQUIRE_BROWSER=1 (as in CI), which makes that a failure.
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.parse

SKIP = 77


def missing_tools():
    missing = []
    try:
        import selenium  # noqa: F401
    except ImportError:
        missing.append("python3-selenium")
    if not shutil.which("chromium"):
        missing.append("chromium")
    if not shutil.which("chromedriver"):
        missing.append("chromium-driver")
    return missing


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# The console's login in the example installation the tests serve.
PASSWORD = "browser pass"


def make_installation(source, fakes, folder, port):
    """The example installation, its console's password PASSWORD, on the
    given port."""
    example = os.path.join(source, "example")
    shutil.copytree(os.path.join(example, "core"), os.path.join(folder, "core"))
    shutil.copytree(os.path.join(example, "docroot"), os.path.join(folder, "docroot"))
    with open(os.path.join(example, "kx_appsvr.conf")) as f:
        conf = f.read()
    conf = re.sub(r"TcpPort = \d+", "TcpPort = %d" % port, conf)
    with open(os.path.join(folder, "kx_appsvr.conf"), "w") as f:
        f.write(conf)
    os.makedirs(os.path.join(folder, "config"))
    os.makedirs(os.path.join(folder, "logs"))
    # The demo program keeps its catalogue beside the path it is called by:
    # a link of this installation's own keeps every run's apart.
    os.makedirs(os.path.join(folder, "bin"), exist_ok=True)
    demo = os.path.join(folder, "bin", "demo_dbprog")
    os.symlink(os.path.join(fakes, "demo_dbprog"), demo)
    with open(os.path.join(folder, "config", "demo_program.conf"), "w") as f:
        f.write("[demo]\ndbBinary = %s\n" % demo)
    with open(os.path.join(folder, "config", "admin_password.conf"), "w") as f:
        f.write('[config]\nAuthPassword = "%s"\n' % PASSWORD)
    with open(os.path.join(folder, "config", "dbc_database.conf"), "w") as f:
        f.write('[dbc]\n  dbType = "demo"\n  dbCommand = "[DBBINARY] [DBCMDLINE]"\n'
                '  dbBinary = "%s"\n  dbRequired = "dbBinary"\n' % demo)
    return demo


def stop(proc):
    if proc is None:
        return
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def wait_for_port(port, proc, seconds=30):
    deadline = time.time() + seconds
    while time.time() < deadline and proc.poll() is None:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.1)
    return False


def start_example_server(server, fakes, source, folder, prepare=None):
    """The example installation in folder, served on a free port: (process,
    port, demo program), or (None, 0, None). prepare(folder) runs before the
    start. Another test may take the free port first: then the server ends
    and the next port is tried."""
    for attempt in range(5):
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        port = free_port()
        demo = make_installation(source, fakes, folder, port)
        if prepare:
            prepare(folder)
        proc = subprocess.Popen([server, "-d", "-b", folder, "-l", os.path.join(folder, "logs", "kxappsvr.log")],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if wait_for_port(port, proc) and proc.poll() is None:
            return proc, port, demo
        stop(proc)
    return None, 0, None


def start_chromium(profile):
    """Headless Chromium with a fresh profile folder, its console log kept."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--window-size=1024,900", "--user-data-dir=" + profile):
        options.add_argument(flag)
    options.binary_location = shutil.which("chromium")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
    driver.set_page_load_timeout(60)
    return driver


def log_in(driver, base, password=PASSWORD):
    """Gives Chromium the console's login, as a user who answers its prompt:
    it sends it along with every later request to that host and port, from
    whatever page (or tab) makes the request."""
    scheme, rest = base.split("://", 1)
    driver.get("%s://admin:%s@%s/config?tab=docs" % (scheme, urllib.parse.quote(password, safe=""), rest))


def browser_errors(driver):
    """Script errors and failed resource requests (a missing favicon too) the
    page logged since the last call."""
    return [e["message"] for e in driver.get_log("browser") if e["level"] == "SEVERE"]


SIZES = [(1280, 800), (1920, 1080)]

# The boxes the layout checks measure, in page coordinates.
LAYOUT_SCRIPT = """
function box(e) {
  var r = e.getBoundingClientRect();
  return {left: r.left + scrollX, top: r.top + scrollY, right: r.right + scrollX, bottom: r.bottom + scrollY,
          width: r.width, height: r.height, text: (e.textContent || '').trim().slice(0, 40)};
}
function shown(e) { var r = e.getBoundingClientRect(); return r.width > 0 && r.height > 0; }
function all(selector) { return Array.prototype.filter.call(document.querySelectorAll(selector), shown).map(box); }
var icons = [];
document.querySelectorAll('a.info').forEach(function (a) {
  var field = a.parentNode.querySelector('input, select');
  if (shown(a) && field) icons.push({icon: box(a), field: box(field)});
});
// Boxes that scroll sideways or cut their content off there: a clipping box
// whose content is wider than it is. A field scrolls its text by nature; an
// image shown in place of its text (a text indent far to the left) hides
// that text on purpose.
var wide = [];
document.querySelectorAll('.wrapper, .wrapper *').forEach(function (e) {
  var style = getComputedStyle(e);
  if (style.overflowX == 'visible' || parseFloat(style.textIndent) < 0 || /^(INPUT|SELECT|TEXTAREA)$/.test(e.tagName))
    return;
  if (e.clientWidth > 0 && e.scrollWidth > e.clientWidth)
    wide.push(e.tagName.toLowerCase() + (e.className ? '.' + String(e.className).replace(/ +/g, '.') : '') +
              ' ' + e.scrollWidth + '>' + e.clientWidth);
});
return {banners: all('.status'), headings: all('.content h1, .content h2, #message'), wide: wide,
        columns: all('.content > div[class*=column]'), content: all('.content')[0],
        view: document.documentElement.clientWidth, scroll: document.documentElement.scrollWidth, icons: icons};
"""


def intersect(a, b):
    return a["left"] < b["right"] and b["left"] < a["right"] and a["top"] < b["bottom"] and b["top"] < a["bottom"]


def check_layout(driver, check, name, artefacts):
    """The page at each size: the message banner clear of every heading and
    of the side box, help icons beside their fields, room on both sides of
    the columns, nothing wider than the window, no box that scrolls
    sideways or cuts its content off. A screenshot of each size
    is kept. The window comes back to its first size."""
    url = driver.current_url
    for width, height in SIZES:
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
        driver.execute_script("window.scrollTo(0, 0)")
        size = "%dx%d" % (width, height)
        driver.save_screenshot(os.path.join(artefacts, "console-%s-%s.png" % (name, size)))
        m = driver.execute_script(LAYOUT_SCRIPT)
        for banner in m["banners"]:
            for heading in m["headings"]:
                check(not intersect(banner, heading),
                      "%s at %s: the banner overlaps %r" % (name, size, heading["text"]))
        for pair in m["icons"]:
            icon, field = pair["icon"], pair["field"]
            beside = 0 <= icon["left"] - field["right"] <= 12
            level = abs((icon["top"] + icon["bottom"]) / 2 - (field["top"] + field["bottom"]) / 2) <= 4
            check(beside and level, "%s at %s: a help icon is not beside its field (%s, %s)" % (name, size, icon, field))
        content = m["content"]
        for column in m["columns"]:
            check(column["left"] >= content["left"] + 10 and column["right"] <= content["right"] - 10,
                  "%s at %s: a column touches the page's edge (%s in %s)" % (name, size, column, content))
        check(m["scroll"] <= m["view"], "%s at %s: the page is wider than the window" % (name, size))
        check(not m["wide"], "%s at %s: boxes scroll sideways: %s" % (name, size, m["wide"]))
    driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
    check(driver.current_url == url, "%s: the layout checks left the page" % name)


def wait_until(driver, condition, seconds=20):
    """The condition once it holds, or its value after the time ran out."""
    from selenium.webdriver.support.ui import WebDriverWait
    try:
        WebDriverWait(driver, seconds).until(lambda d: condition())
    except Exception:
        pass
    return condition()


def begin_browser_run(artefacts, prefix):
    """A fresh Check, the artefacts' folder made, and two new folders: the
    installation's (named with the prefix) and the browser profile's."""
    os.makedirs(artefacts, exist_ok=True)
    return Check(), tempfile.mkdtemp(prefix=prefix), tempfile.mkdtemp(prefix="kxchromium-")


def end_browser_run(driver, processes, folders, last_look=None):
    """Quits the browser, stops the processes and removes the folders;
    last_look, when given, runs once the processes are stopped and before
    the folders go."""
    if driver is not None:
        driver.quit()
    for process in processes:
        stop(process)
    if last_look is not None:
        last_look()
    for folder in folders:
        shutil.rmtree(folder, ignore_errors=True)


class Check:
    def __init__(self):
        self.failures = []

    def __call__(self, condition, text):
        if not condition:
            self.failures.append(text)
            print("FAIL: " + text)

    def raised(self):
        """Inside an except block: the run broke off."""
        traceback.print_exc()
        self(False, "the browser run raised an exception")


def run(server, fakes, source, artefacts):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait

    check, folder, profile = begin_browser_run(artefacts, "kxbrowser-")
    proc = None
    driver = None
    try:
        proc, port, demo = start_example_server(server, fakes, source, folder)
        if proc is None:
            check(False, "the server did not come up")
            return check.failures
        driver = start_chromium(profile)
        base = "http://127.0.0.1:%d" % port
        log_in(driver, base)

        def script_errors():
            return browser_errors(driver)

        def settled(condition):
            """A condition after a click on a "javascript:" link, which runs
            as a later task: true once it holds, false after 10 seconds."""
            try:
                WebDriverWait(driver, 10).until(lambda d: condition())
            except Exception:
                pass
            return condition()

        def wait_title(title):
            try:
                WebDriverWait(driver, 20).until(lambda d: d.title == title)
            except Exception:
                pass
            return driver.title == title

        pages = [("status", "Status", "Status"), ("security", "Security", "Security"),
                 ("docs", "Documentation", "Docs"), ("database", "Database", "Database"),
                 ("apps", "Applications", "Apps")]
        for tab, title, label in pages:
            driver.get(base + "/config?tab=" + tab)
            check(wait_title("Kalvora Application Server: " + title), "%s: title is %r" % (tab, driver.title))
            active = driver.find_elements(By.CSS_SELECTOR, "#navigation a.active")
            check(len(active) == 1 and active[0].text == label, "%s: the active tab" % tab)
            wrapper = driver.find_element(By.CSS_SELECTOR, "div.wrapper")
            check(wrapper.value_of_css_property("width") == "760px", "%s: screen.css styles the page" % tab)
            logo = driver.find_element(By.CSS_SELECTOR, "img.logo")
            check(driver.execute_script("return arguments[0].naturalWidth", logo) > 0, "%s: the logo loads" % tab)
            check(not re.search(r"\[[A-Z_]+\]", driver.page_source), "%s: no swap tag left in the page" % tab)
            errors = script_errors()
            check(not errors, "%s: script errors %s" % (tab, errors))
            check_layout(driver, check, tab, artefacts)

        # The status page of the example: every cell green.
        driver.get(base + "/config")
        cells = driver.find_elements(By.CSS_SELECTOR, "#server_status td")
        check([c.get_attribute("class") for c in cells] == ["green"] * 4, "status: every cell green")
        check("Demo, 1.0, demo" in driver.page_source, "status: the demo program's application is listed")

        # Menu links lead to their pages.
        for tab, title, label in pages:
            driver.get(base + "/config")
            driver.find_element(By.LINK_TEXT, label).click()
            check(wait_title("Kalvora Application Server: " + title), "menu link %s" % label)

        # Help boxes open.
        driver.get(base + "/config?tab=security")
        box = driver.find_element(By.ID, "pass_help_box")
        check(box.value_of_css_property("visibility") == "hidden", "security: help box hidden at first")
        driver.find_elements(By.CSS_SELECTOR, "a.info")[0].click()
        check(settled(lambda: box.value_of_css_property("visibility") == "visible"), "security: help box opens")
        check(settled(lambda: driver.find_element(By.ID, "pass1_help").is_displayed()), "security: help text shown")
        driver.find_elements(By.CSS_SELECTOR, "a.info")[1].click()
        check(settled(lambda: not driver.find_element(By.ID, "pass1_help").is_displayed()
                      and driver.find_element(By.ID, "pass2_help").is_displayed()), "security: one help text at a time")

        driver.get(base + "/config?tab=database")
        driver.find_element(By.CSS_SELECTOR, "a.info").click()
        check(settled(lambda: driver.find_element(By.ID, "dbplatform_help").is_displayed()),
              "database: platform help opens")
        driver.find_element(By.CSS_SELECTOR, "a[href*=\"dbbinary_help\"]").click()
        check(settled(lambda: driver.find_element(By.ID, "dbbinary_help").is_displayed()
                      and driver.find_element(By.ID, "required_help_box").value_of_css_property("visibility")
                      == "visible"),
              "database: the platform fragment's help opens")

        # The platform select loads the database page for the chosen platform.
        Select(driver.find_element(By.ID, "dbtype")).select_by_value("qm")
        try:
            WebDriverWait(driver, 20).until(lambda d: "dbtype=qm" in d.current_url)
        except Exception:
            pass
        check("feature=database_platform&submit_form=true&dbtype=qm" in driver.current_url,
              "database: the select navigates (%s)" % driver.current_url)
        check(Select(driver.find_element(By.ID, "dbtype")).first_selected_option.get_attribute("value") == "qm",
              "database: qm is selected")
        check(driver.find_element(By.ID, "dbaccount").get_attribute("value") == "KXAPPS",
              "database: the QM fragment shows its defaults")
        check(driver.find_element(By.ID, "db_package").get_attribute("value") == os.path.join(folder, "core", "qm"),
              "database: the Package Folder offers the platform folder")
        driver.save_screenshot(os.path.join(artefacts, "console-database-qm.png"))

        # Back to the demo program, saved through the page's own form.
        Select(driver.find_element(By.ID, "dbtype")).select_by_value("demo")
        try:
            WebDriverWait(driver, 20).until(lambda d: "dbtype=demo" in d.current_url)
        except Exception:
            pass
        field = driver.find_element(By.ID, "dbbinary")
        field.clear()
        field.send_keys(demo)
        driver.find_element(By.LINK_TEXT, "Save Changes").click()
        try:
            WebDriverWait(driver, 20).until(lambda d: "Thank you, your changes have been saved." in d.page_source)
        except Exception:
            pass
        check("Thank you, your changes have been saved." in driver.page_source, "database: the save succeeds")
        check(driver.find_element(By.CSS_SELECTOR, ".database_install").is_displayed(),
              "database: the install section shows after a save")
        check_layout(driver, check, "database-saved", artefacts)
        errors = script_errors()
        check(not errors, "database: script errors %s" % errors)
        with open(os.path.join(folder, "config", "dbc_database.conf")) as f:
            check('  dbType       = "demo"\n' in f.read(), "database: the file names the demo platform")

        # A long value, which the browser encodes to three times its length,
        # is stored whole by the page's own form; one beyond the bound is
        # refused by its field's name, and nothing is stored.
        env = ", ".join("LIB%d=/opt/qm/lib/%d:/usr/local/lib/%d" % (i, i, i) for i in range(17)) + ";"
        def save_env(value):
            driver.get(base + "/config?tab=database")
            driver.execute_script("arguments[0].value = arguments[1]", driver.find_element(By.ID, "dbenvvars"), value)
            driver.find_element(By.LINK_TEXT, "Save Changes").click()
            try:
                WebDriverWait(driver, 20).until(lambda d: "Thank you" in d.page_source or "form field" in d.page_source)
            except Exception:
                pass
            with open(os.path.join(folder, "config", "dbc_database.conf")) as f:
                return f.read()
        stored = save_env(env)
        check('  dbEnvVars    = "%s"\n' % env in stored, "database: a long environment is stored whole")
        check("Thank you, your changes have been saved." in driver.page_source, "database: the long value's save")
        # One beyond the bound, sent as the page's form would send it (a
        # script of the page, so that the error page is not shown).
        driver.get(base + "/config?tab=database")
        answer = driver.execute_async_script(
            "var done = arguments[arguments.length - 1];"
            "var form = new URLSearchParams(new FormData(document.getElementById('database_setup')));"
            "form.set('dbenvvars', '\u00e9'.repeat(600));"
            "fetch('/config', {method: 'POST', body: form}).then(function (r) {"
            "  r.text().then(function (t) { done([r.status, t]); }); });")
        check(answer[0] == 400, "database: a value beyond the bound gets 400 (%r)" % answer[0])
        check('The form field &quot;dbenvvars&quot; is longer than 1023 bytes: nothing was changed.' in answer[1],
              "database: the refusal names the field")
        with open(os.path.join(folder, "config", "dbc_database.conf")) as f:
            check(f.read() == stored, "database: a value beyond the bound stores nothing")
        script_errors()  # the refused fetch's 400 is expected
        stored = save_env("")
        check("dbEnvVars" not in stored, "database: the environment emptied again")

        driver.get(base + "/config")
        cells = driver.find_elements(By.CSS_SELECTOR, "#server_status td")
        check([c.get_attribute("class") for c in cells] == ["green"] * 4, "status: green again after the save")
        driver.save_screenshot(os.path.join(artefacts, "console-status-after-save.png"))

        # A failed package install: the red banner.
        driver.get(base + "/config?tab=apps")
        driver.find_element(By.ID, "package").send_keys("/no/such/package.pkg")
        driver.find_element(By.LINK_TEXT, "Install").click()
        check(settled(lambda: len(driver.find_elements(By.CSS_SELECTOR, ".status.red")) == 1),
              "apps: a missing package shows the red banner")
        check_layout(driver, check, "apps-failed", artefacts)
        errors = script_errors()
        check(not errors, "apps: script errors %s" % errors)
    except Exception:
        check.raised()
    finally:
        def no_favicon_request():
            log = os.path.join(folder, "logs", "kxappsvr.log")
            if os.path.exists(log):
                with open(log, errors="replace") as f:
                    check("favicon.ico" not in f.read(), "the server logged a request for favicon.ico")

        end_browser_run(driver, [proc], [folder, profile], no_favicon_request)
    return check.failures


def main_for(run_checks):
    """The command line of a browser test script around its run function."""
    if len(sys.argv) != 5:
        print(sys.modules["__main__"].__doc__)
        return 2
    missing = missing_tools()
    if missing:
        text = "browser tests need %s (apt-get install chromium chromium-driver python3-selenium)" % ", ".join(missing)
        if os.environ.get("KX_REQUIRE_BROWSER") == "1":
            print("FAIL: " + text)
            return 1
        print("SKIP: " + text)
        return SKIP
    failures = run_checks(*sys.argv[1:])
    print("screenshots: " + sys.argv[4])
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("all browser checks passed")
    return 0


def main():
    return main_for(run)


if __name__ == "__main__":
    sys.exit(main())
