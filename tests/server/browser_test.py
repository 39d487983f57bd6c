#!/usr/bin/env python3
"""browser_test.py - the example site's login in a real browser.

Starts `tss serve` on a free loopback port with the session cookie on, drives headless
Chromium through Selenium to the login form, submits a nickname, and checks that the
next page greets it and that a later plain GET still finds it: only the session cookie
the browser kept can carry it there. It also checks that markup in the nickname and in
the greeting form's name arrives as text, not as elements. Then the session pages: the
visit list of the layout every page includes, a forged login form refused by its CSRF
token, and the logout. It also signs the guestbook (kept in an SQLite file of the
test's own) with markup and an SQL injection attempt.

    browser_test.py TSS_BINARY SITE_DIR

Exits 77 (skipped) when Chromium, its driver or Selenium is missing.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

SKIP = 77
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
STEP_TIMEOUT = 20  # seconds for any one page load or wait
NICK = "Ada <b>L</b> & co"


def skip(why):
    print("SKIP: " + why + " (install chromium, chromium-driver and python3-selenium)")
    sys.exit(SKIP)


def start_server(tss, site, db):
    proc = subprocess.Popen(
        [tss, "serve", "--listen", "127.0.0.1:0", "--root", site, "--session-cookie", "--quiet",
         "--db", "sqlite:" + db],
        stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    # The first line names the real port; read it on a thread so a server that never
    # prints cannot hang the test.
    first = []
    reader = threading.Thread(target=lambda: first.append(proc.stdout.readline()), daemon=True)
    reader.start()
    reader.join(15)
    line = first[0].strip() if first else ""
    prefix = "listening on http://"
    if not line.startswith(prefix) or not line.endswith("/"):
        stop_server(proc)
        raise RuntimeError("tss serve did not start (first line %r)" % line)
    return proc, "http://" + line[len(prefix):]


def stop_server(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(5)


def make_driver(profile):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    opts = webdriver.ChromeOptions()
    opts.binary_location = CHROMIUM
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--user-data-dir=" + profile):
        opts.add_argument(flag)
    # Chromium refuses to start its sandbox as root; anyone else keeps it.
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")
    # The driver path is given, so Selenium never looks for (or fetches) one itself.
    driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=opts)
    driver.set_page_load_timeout(STEP_TIMEOUT)
    driver.set_script_timeout(STEP_TIMEOUT)
    return driver


def check(cond, what):
    if not cond:
        raise AssertionError(what)
    print("ok: " + what)


def run(driver, base):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions as ec
    from selenium.webdriver.support.ui import WebDriverWait

    wait = WebDriverWait(driver, STEP_TIMEOUT)

    # Through the start page, as a visitor would: it already starts a session, so the
    # login below must replace it rather than be swallowed by it.
    driver.get(base)
    wait.until(ec.element_to_be_clickable((By.ID, "login"))).click()
    wait.until(ec.presence_of_element_located((By.ID, "loginform")))
    check(driver.get_cookie("TSSCtss") is not None, "the start page set the session cookie")
    first_id = driver.get_cookie("TSSCtss")["value"]

    driver.find_element(By.ID, "nick").send_keys(NICK)
    driver.find_element(By.ID, "pwd").send_keys("secret")
    driver.find_element(By.ID, "submit").click()
    # The login form has an element "nick" of its own: wait for the navigation first.
    wait.until(ec.url_contains("/welcome.tsp"))
    nick = wait.until(ec.presence_of_element_located((By.ID, "nick")))
    check(driver.current_url.endswith("/welcome.tsp"), "the form posted to welcome.tsp")
    check(nick.text == NICK, "the login page greets the nickname as entered (got %r)" % nick.text)
    check(not nick.find_elements(By.TAG_NAME, "b"), "the nickname's markup stayed text")
    check(driver.find_element(By.ID, "score").text == "0", "a fresh session has no later requests")
    cookie = driver.get_cookie("TSSCtss")
    check(cookie is not None and cookie["value"] != first_id,
          "the login answered with a new session identifier")

    # A plain GET without any form field: the nickname can only come from the session
    # the cookie names.
    driver.find_element(By.ID, "again").click()
    wait.until(ec.text_to_be_present_in_element((By.ID, "score"), "1"))
    check(driver.find_element(By.ID, "nick").text == NICK, "the next request finds the nickname through the cookie")

    driver.get(base + "welcome.tsp")
    wait.until(ec.text_to_be_present_in_element((By.ID, "score"), "2"))
    check(driver.find_element(By.ID, "nick").text == NICK, "and so does the one after it")

    # The greeting form of the start page: markup typed by the visitor comes back as text.
    driver.get(base)
    name = '<img id="evil" src="x">"\'&'
    field = wait.until(ec.presence_of_element_located((By.NAME, "name")))
    field.send_keys(name)
    field.submit()
    greeting = wait.until(ec.presence_of_element_located((By.ID, "greeting")))
    check(greeting.text == "Hello, " + name + "!", "the greeting shows the typed name as text")
    check(not driver.find_elements(By.ID, "evil"), "the typed markup made no element")
    check(driver.find_element(By.NAME, "name").get_attribute("value") == name,
          "the name stays inside its attribute")

    # Without the cookie the server cannot know the visitor any more.
    driver.delete_all_cookies()
    driver.get(base + "welcome.tsp")
    greeting = wait.until(ec.presence_of_element_located((By.ID, "greeting")))
    check(greeting.text == "You are not logged in", "without the cookie the session is gone")


def run_session_pages(driver, base):
    """The layout every page includes lists the pages seen in this session (SessionVar);
    the login form refuses a post without its CSRF token; the logout ends the session."""
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions as ec
    from selenium.webdriver.support.ui import WebDriverWait

    wait = WebDriverWait(driver, STEP_TIMEOUT)
    driver.delete_all_cookies()
    driver.get(base)
    visits = wait.until(ec.presence_of_element_located((By.ID, "visits")))
    check(visits.text.endswith(": index.tsp"), "a new visit lists the start page (got %r)" % visits.text)
    driver.find_element(By.ID, "login").click()
    wait.until(ec.presence_of_element_located((By.ID, "loginform")))
    check(driver.find_element(By.ID, "visits").text.endswith(": login.tsp, index.tsp"),
          "the layout's visit list follows the visitor")

    # A form whose token is not the session's is refused, and nothing is kept.
    driver.execute_script("document.getElementsByName('csrf_token')[0].value = 'forged';")
    driver.find_element(By.ID, "nick").send_keys("Mallory")
    driver.find_element(By.ID, "submit").click()
    wait.until(ec.presence_of_element_located((By.ID, "refused")))
    check(driver.current_url.endswith("/login.tsp"), "a forged form is refused on the login page")
    driver.get(base + "welcome.tsp")
    greeting = wait.until(ec.presence_of_element_located((By.ID, "greeting")))
    check(greeting.text == "You are not logged in", "the refused form logged nobody in")

    # With the real token the login goes through; the logout then ends the session.
    driver.get(base + "login.tsp")
    wait.until(ec.presence_of_element_located((By.ID, "nick"))).send_keys("Grace")
    driver.find_element(By.ID, "submit").click()
    wait.until(ec.url_contains("/welcome.tsp"))
    check(wait.until(ec.presence_of_element_located((By.ID, "nick"))).text == "Grace", "the real form logs in")
    before = driver.get_cookie("TSSCtss")["value"]
    logout = driver.find_element(By.ID, "logout")
    logout.click()
    # The page with the button has a visit list too: wait for the page after it.
    wait.until(ec.staleness_of(logout))
    wait.until(ec.presence_of_element_located((By.ID, "visits")))
    check(driver.current_url.rstrip("/") == base.rstrip("/"), "the logout redirects to the start page")
    check(driver.find_element(By.ID, "visits").text.endswith(": index.tsp"),
          "after the logout the visit list starts again")
    after = driver.get_cookie("TSSCtss")
    check(after is not None and after["value"] != before, "the next page started a new session")
    driver.get(base + "welcome.tsp")
    greeting = wait.until(ec.presence_of_element_located((By.ID, "greeting")))
    check(greeting.text == "You are not logged in", "the ended session is gone")


def guestbook(driver, base):
    """The guestbook: an entry whose name is markup and whose message is an SQL
    injection attempt is listed with both as text, and the table is still there."""
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions as ec
    from selenium.webdriver.support.ui import WebDriverWait

    wait = WebDriverWait(driver, STEP_TIMEOUT)
    name, message = '<img id="evil" src="x">', "'); DROP TABLE entries;--"
    for n, m in (("First", "hello"), (name, message)):
        driver.get(base + "guestbook.tsp")
        wait.until(ec.presence_of_element_located((By.ID, "sign")))
        driver.find_element(By.ID, "name").send_keys(n)
        driver.find_element(By.ID, "message").send_keys(m)
        # The page before the post shows a total too: wait for the one after it.
        before = driver.find_element(By.ID, "total")
        driver.find_element(By.ID, "submit").click()
        wait.until(ec.staleness_of(before))
        wait.until(ec.text_to_be_present_in_element((By.ID, "total"), "entries"))
    entries = driver.find_elements(By.CSS_SELECTOR, "#entries li")
    check(len(entries) == 2, "the guestbook lists both entries")
    check(entries[0].find_element(By.CLASS_NAME, "name").text == name, "the newest entry's markup shows as text")
    check(entries[0].find_element(By.CLASS_NAME, "message").text == message, "the injection attempt shows as text")
    check(not driver.find_elements(By.ID, "evil"), "the entry's markup made no element")
    driver.get(base + "guestbook.tsp")
    total = wait.until(ec.presence_of_element_located((By.ID, "total")))
    check(total.text.startswith("2 entries"), "the table is intact after the attempt")


def main():
    if len(sys.argv) != 3:
        print("usage: browser_test.py TSS_BINARY SITE_DIR", file=sys.stderr)
        return 2
    tss, site = sys.argv[1], sys.argv[2]
    for path in (CHROMIUM, CHROMEDRIVER):
        if not os.access(path, os.X_OK):
            skip(path + " is missing")
    try:
        import selenium  # noqa: F401
    except ImportError:
        skip("Python module selenium is missing for " + sys.executable)

    # A last resort against a hung browser or driver: the test ends in bounded time
    # whatever happens, and the cleanup below still runs.
    def overdue(signum, frame):
        raise TimeoutError("browser test took too long")
    signal.signal(signal.SIGALRM, overdue)
    signal.alarm(150)

    profile = tempfile.mkdtemp(prefix="tss-browser-")
    proc = driver = None
    try:
        proc, base = start_server(tss, site, os.path.join(profile, "guestbook.db"))
        driver = make_driver(profile)
        run(driver, base)
        run_session_pages(driver, base)
        guestbook(driver, base)
        print("browser test passed")
        return 0
    finally:
        if driver is not None:
            try:
                driver.quit()
            except Exception as e:  # the verdict is already made; only report
                print("driver quit failed: %s" % e, file=sys.stderr)
        if proc is not None:
            stop_server(proc)
        signal.alarm(0)
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
