#!/usr/bin/python3
"""The apps, security and documentation pages in headless Chromium: the
Install and Save Changes links refuse what their script refuses, a link
never fills the package field, an installed package's results render (at 1280x800 and 1920x1080 within their
box, long paths wrapped), a new password is taken, and every link of the
documentation's table of contents reaches its section.

    console_apps.py <kxappsvr> <demo program folder> <source folder> <artefact folder>

Exits 77 (skipped) when Chromium, its driver or Selenium is missing, unless
KX_REQUIRE_BROWSER=1 (as in CI), which makes that a failure.
"""
import ctypes
import io
import os
import re
import sys
import tarfile

sys.dont_write_bytecode = True  # nothing is written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import console_pages as harness  # noqa: E402


def crypt_hash(password, setting):
    """crypt(3) of libcrypt, as the server computes it."""
    library = ctypes.CDLL("libcrypt.so.1")
    library.crypt.restype = ctypes.c_char_p
    library.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    result = library.crypt(password.encode(), setting.encode())
    return result.decode() if result else None


def add_member(archive, name, data=None):
    info = tarfile.TarInfo(name)
    if data is None:
        info.type = tarfile.DIRTYPE
        info.mode = 0o755
        archive.addfile(info)
    else:
        info.size = len(data)
        info.mode = 0o644
        archive.addfile(info, io.BytesIO(data))


def make_package(path, pkginfo, handler="greeting"):
    with tarfile.open(path, "w", format=tarfile.USTAR_FORMAT) as archive:
        add_member(archive, ".pkginfo", pkginfo.encode())
        add_member(archive, handler + "/")
        add_member(archive, handler + "/KX-PACKAGE", b"Hello,1.0,greeting\n")
        add_member(archive, handler + "/greeting.conf",
                   b"[handlers]\ngreeting = mod_static\n[greeting]\nDirectory = greeting\nDefaultMime = text/html\n")
        add_member(archive, handler + "/index.html", b"<p>hello</p>\n")


def run(server, fakes, source, artefacts):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions
    from selenium.webdriver.support.ui import WebDriverWait

    check, folder, profile = harness.begin_browser_run(artefacts, "kxbrowser-apps-")
    proc = None
    driver = None
    try:
        def prepare(installation):
            os.makedirs(os.path.join(installation, "bin"), exist_ok=True)
            os.symlink(os.path.abspath(server), os.path.join(installation, "bin", "kxappsvr"))

        proc, port, _ = harness.start_example_server(server, fakes, source, folder, prepare)
        if proc is None:
            check(False, "the server did not come up")
            return check.failures
        driver = harness.start_chromium(profile)
        base = "http://127.0.0.1:%d" % port
        harness.log_in(driver, base)

        def script_errors():
            return harness.browser_errors(driver)

        def take_alert():
            try:
                WebDriverWait(driver, 5).until(expected_conditions.alert_is_present())
            except Exception:
                return None
            alert = driver.switch_to.alert
            text = alert.text
            alert.accept()
            return text

        def focused_id():
            return driver.execute_script("return document.activeElement && document.activeElement.id")

        def wait_source(text):
            return harness.wait_until(driver, lambda: text in driver.page_source)

        # ---- apps page: Install refuses an empty package field
        driver.get(base + "/config?tab=apps")
        page_url = driver.current_url
        driver.find_element(By.LINK_TEXT, "Install").click()
        check(take_alert() == "Please enter the package file.", "apps: empty field alerts")
        check(focused_id() == "package", "apps: the empty field takes the focus")
        check(driver.current_url == page_url, "apps: nothing was sent")

        # ---- a package installs and its results render; its path, in a
        # folder with a long name, is longer than the results box is wide
        package = os.path.join(folder, "packages_of_the_application_server_built_for_this_test", "hello.pkg")
        os.makedirs(os.path.dirname(package))
        make_package(package, "TITLE: Hello <App>\nVERSION: 1.0\nHANDLER-NAME: greeting\nINSTALL-HANDLER-FILE: greeting.conf\n")
        driver.find_element(By.ID, "package").send_keys(package)
        driver.find_element(By.LINK_TEXT, "Install").click()
        check(wait_source("successfully installed"), "apps: the form was sent")
        # Posted to the console itself: the fields travel in the body, none in the address.
        check(driver.current_url == base + "/config",
              "apps: the form went to /config with its fields in the body (%s)" % driver.current_url)
        box = driver.find_element(By.CSS_SELECTOR, "div.status.green")
        check(box.is_displayed() and 'Package: "Hello <App>", Version: "1.0"' in box.text,
              "apps: the success box shows (%s)" % box.text)
        results = driver.find_element(By.CSS_SELECTOR, "div.results")
        check(results.is_displayed(), "apps: the results box shows")
        check(results.find_element(By.TAG_NAME, "h3").text == "Results", "apps: the results title")
        code = results.find_element(By.CSS_SELECTOR, "div.code_wrapper code").text
        for line in ("bin/kxappsvr readpkg \"%s\"" % package, "TITLE: Hello <App>",
                     "Archive file was extracted successfully", "Application Install Complete",
                     "Creating Handler:", "Package Installation is Complete!"):
            check(line in code, "apps: results hold %r" % line)
        check(results.find_element(By.CSS_SELECTOR, "code b").text == "Package Installation is Complete!",
              "apps: the closing line is bold")
        check(driver.find_element(By.ID, "package").get_attribute("value") == package,
              "apps: the field shows the path sent")
        rows = [r.text for r in driver.find_elements(By.CSS_SELECTOR, "div.apps table tr")]
        check(any("Demo" in r for r in rows), "apps: the table lists the demo program's application (%s)" % rows)
        with open(os.path.join(folder, "kx_appsvr.conf")) as f:
            check(f.read().endswith('\n; Hello <App>\n%include_config "greeting.conf"\n'),
                  "apps: the main configuration gained its lines")
        driver.save_screenshot(os.path.join(artefacts, "console-apps-installed.png"))
        # Long paths wrap within the results box.
        harness.check_layout(driver, check, "apps-installed", artefacts)

        # ---- a path with markup stays in the field, and its failure renders
        odd = os.path.join(folder, 'no_such_"<b>x</b>".pkg')
        field = driver.find_element(By.ID, "package")
        field.clear()
        field.send_keys(odd)
        driver.find_element(By.LINK_TEXT, "Install").click()
        check(wait_source("Package Error: "), "apps: the odd path was sent")
        red = driver.find_element(By.CSS_SELECTOR, "div.status.red")
        check(red.is_displayed() and "Package Error: No such file or directory" in red.text,
              "apps: the failure box shows (%s)" % red.text)
        check(driver.find_element(By.ID, "package").get_attribute("value") == odd,
              "apps: the field shows the odd path unchanged")
        check(not driver.find_elements(By.CSS_SELECTOR, "div.results"), "apps: no results box without a run")
        errors = script_errors()
        check(not errors, "apps: script errors %s" % errors)

        # ---- a link that names a package, opened in the logged-in browser,
        # leaves the field empty: Install then installs nothing
        planted = os.path.join(folder, "planted.pkg")
        make_package(planted, "TITLE: Planted\nVERSION: 1\nHANDLER-NAME: planted\n", handler="planted")
        driver.get(base + "/config?tab=apps&package=" + planted)
        check(driver.find_element(By.ID, "package").get_attribute("value") == "",
              "apps: a link leaves the package field empty")
        check(planted not in driver.page_source, "apps: the planted path is nowhere on the page")
        driver.find_element(By.LINK_TEXT, "Install").click()
        check(take_alert() == "Please enter the package file.", "apps: Install after a link alerts")
        check(not os.path.exists(os.path.join(folder, "docroot", "planted")), "apps: the planted package stayed out")

        # ---- security page: Save Changes refuses what validatePass refuses
        driver.get(base + "/config?tab=security")
        page_url = driver.current_url
        save = lambda: driver.find_element(By.LINK_TEXT, "Save Changes").click()  # noqa: E731
        save()
        check(take_alert() == "Please fill out both fields!", "security: both empty alerts")
        check(focused_id() == "pass1", "security: pass1 takes the focus")
        driver.find_element(By.ID, "pass1").send_keys("new pass")
        save()
        check(take_alert() == "Please fill out both fields!", "security: one empty alerts")
        check(focused_id() == "pass2", "security: pass2 takes the focus")
        driver.find_element(By.ID, "pass2").send_keys("other")
        save()
        check(take_alert() == "Your passwords do not match!", "security: different entries alert")
        check(focused_id() == "pass1", "security: pass1 takes the focus on a mismatch")
        check(driver.current_url == page_url, "security: nothing was sent")
        driver.find_element(By.ID, "pass2").clear()
        driver.find_element(By.ID, "pass2").send_keys("new pass")
        save()
        check(wait_source("Thank you, your password has been updated."), "security: the form was sent")
        check("pass1" not in driver.current_url, "security: the password stays out of the address")
        green = driver.find_elements(By.CSS_SELECTOR, "div.status.green")
        check(green and "Thank you, your password has been updated." in green[0].text, "security: success box")
        with open(os.path.join(folder, "config", "admin_password.conf")) as f:
            stored = re.search(r'AuthPassword = "([^"]*)"', f.read())
        check(stored is not None and crypt_hash("new pass", stored.group(1)) == stored.group(1),
              "security: the blank the browser sent as '+' is part of the stored password")
        # The browser's login is the old one now; the user gives the new one.
        harness.log_in(driver, base, "new pass")
        driver.get(base + "/config?tab=security")
        driver.find_element(By.ID, "pass1").send_keys("x" * 16)
        driver.find_element(By.ID, "pass2").send_keys("x" * 16)
        save()
        check(wait_source("longer than 15 characters"), "security: the long password was sent")
        red = driver.find_elements(By.CSS_SELECTOR, "div.status.red")
        check(red and "longer than 15 characters" in red[0].text, "security: a long password is refused")
        driver.save_screenshot(os.path.join(artefacts, "console-security-refused.png"))
        errors = script_errors()
        check(not errors, "security: script errors %s" % errors)

        # ---- documentation: every link of the contents reaches its section
        driver.get(base + "/config?tab=docs")
        links = driver.find_elements(By.CSS_SELECTOR, "#docs_index a")
        targets = [a.get_attribute("href").split("#", 1)[1] for a in links]
        check(len(targets) == 15, "docs: fifteen contents links (%d)" % len(targets))
        for index, target in enumerate(targets):
            driver.find_elements(By.CSS_SELECTOR, "#docs_index a")[index].click()
            reached = driver.execute_script(
                "var e = document.getElementById(arguments[0]);"
                "if (!e) return 'missing';"
                "var top = e.getBoundingClientRect().top;"
                "var bottom = window.innerHeight + window.scrollY >= document.body.scrollHeight - 2;"
                "return (Math.abs(top) <= 2 || (bottom && top >= 0 && top < window.innerHeight)) ? 'ok' : 'top ' + top;",
                target)
            check(reached == "ok", "docs: #%s reached (%s)" % (target, reached))
            check(driver.current_url.endswith("#" + target), "docs: the address names #%s" % target)
        driver.save_screenshot(os.path.join(artefacts, "console-docs.png"))
        errors = script_errors()
        check(not errors, "docs: script errors %s" % errors)
    except Exception:
        check.raised()
    finally:
        harness.end_browser_run(driver, [proc], [folder, profile])
    return check.failures


def main():
    return harness.main_for(run)


if __name__ == "__main__":
    sys.exit(main())
