#!/usr/bin/env python3
"""pages_test.py TSS - what a page builds its answer with, through `tss serve` on
loopback: layout includes read as pages (and the kept compile noticing their changes),
Redirect with each status and its refusals, and Cookie's options with theirs.
Every wait is bounded.
"""
import os
import shutil
import sys
import tempfile
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_server  # noqa: E402  (its Server class)

EOL = b"\r\n"  # the HTML mode ends every page's output with a line break
FORM = {"Content-Type": "application/x-www-form-urlencoded"}

PAGES = {
    "layout/head.tsp": "<html><title><%= title %></title>",
    "layout/foot.tsp": "<p>foot <%= n %></p>",
    "layout/nested.tsp": "[<% {$I 'layout/foot.tsp'} %>]",
    "lib.tss": "function_result := 'from lib';",
    "layout.tsp": "<% title := 'T'; n := 1; {$I 'layout/head.tsp'} %>body"
                  "<% for n := 1 to 3 do begin {$I 'layout/foot.tsp'} end; {$I 'lib'}; n := 9 %><%= function_result %>"
                  "<% {$I 'layout/nested.tsp'} %>",
    "cached.tsp": "<% {$I 'layout/part.tsp'} %>",
    "layout/part.tsp": "old",
    "missing.tsp": "<% {$I 'layout/none.tsp'} %>",
    # redirect.tsp?to=URL[&s=STATUS]: output before it is dropped, nothing after it runs.
    "redirect.tsp": "before<% WebResponse('Location', '/elsewhere'); WebResponse('Status', '200');"
                    " for i := 1 to 3 do begin if FormVar('s') = '' then Redirect(FormVar('to'))"
                    " else Redirect(FormVar('to'), StrToInt(FormVar('s'))); Send('loop') end %>after",
    # cookie.tsp?o=OPTIONS: the four-argument form; without o the three-argument one.
    "cookie.tsp": "<% if FormVar('o') = '' then Cookie('c', 'v', 1) else Cookie('c', 'v', 1, FormVar('o')) %>ok",
}


def write(root, name, text, age=None):
    path = os.path.join(root, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    # The page cache keeps no compile of a file younger than two seconds.
    if age is not None:
        t = time.time() - age
        os.utime(path, (t, t))


class Layouts(unittest.TestCase):
    def test_a_layout_include_is_read_as_a_page(self):
        status, _, _, body = SERVER.get("/layout.tsp")
        self.assertEqual(status, 200, body)
        # HTML passages and outputs of the includes, one included three times, one inside
        # another; a script include keeps its .tss. An included page ends with the line
        # break that ends every page.
        self.assertEqual(body, b"<html><title>T</title>\r\nbody<p>foot 1</p>\r\n<p>foot 2</p>\r\n"
                               b"<p>foot 3</p>\r\nfrom lib[<p>foot 9</p>\r\n]\r\n" + EOL)

    def test_a_missing_layout_names_its_own_path(self):
        status, _, _, body = SERVER.get("/missing.tsp")
        self.assertEqual(status, 500)
        self.assertIn(b"layout/none.tsp&quot; not found", body)
        self.assertNotIn(b"none.tsp.tss", body)

    def test_the_kept_compile_sees_a_changed_layout(self):
        self.assertEqual(SERVER.get("/cached.tsp")[3], b"old" + EOL + EOL)
        self.assertEqual(SERVER.get("/cached.tsp")[3], b"old" + EOL + EOL)
        write(SITE, "layout/part.tsp", "new <%= 6 * 7 %>", age=10)
        self.assertEqual(SERVER.get("/cached.tsp")[3], b"new 42" + EOL + EOL)


class Redirects(unittest.TestCase):
    def redirect(self, to, status=None, method="GET"):
        q = "to=" + urllib.parse.quote(to, safe="")
        if status is not None:
            q += "&s=%d" % status
        if method == "POST":
            return SERVER.request("POST", "/redirect.tsp", body=q, headers=FORM)
        return SERVER.request(method, "/redirect.tsp?" + q)

    def test_each_status(self):
        for method, status, want in (("GET", None, 302), ("HEAD", None, 302), ("POST", None, 303),
                                     ("GET", 301, 301), ("GET", 302, 302), ("GET", 303, 303),
                                     ("POST", 307, 307), ("GET", 308, 308)):
            got, h, pairs, body = self.redirect("/next.tsp?a=1&b=%C3%A9", status, method)
            self.assertEqual((got, body), (want, b""), (method, status))
            self.assertEqual([v for k, v in pairs if k.lower() == "location"], ["/next.tsp?a=1&b=%C3%A9"])

    def test_refusals(self):
        for to, status, message in (("/x", 200, b"200 is not a redirect status"),
                                    ("/x", 304, b"304 is not a redirect status"),
                                    ("/x", 300, b"300 is not a redirect status"),
                                    ("", None, b"the URL is empty"),
                                    ("/x\r\nSet-Cookie: evil=1", None, b"control character"),
                                    ("/x\nX: 1", None, b"control character"),
                                    ("/x\0y", None, b"control character")):
            got, h, pairs, body = self.redirect(to, status)
            self.assertEqual(got, 500, to)
            self.assertIn(message, body)
            self.assertFalse([v for k, v in pairs if k.lower() in ("location", "set-cookie")])


class CookieOptions(unittest.TestCase):
    def cookie(self, options):
        q = "?o=" + urllib.parse.quote(options, safe="") if options else ""
        status, _, pairs, body = SERVER.get("/cookie.tsp" + q)
        return status, [v for k, v in pairs if k.lower() == "set-cookie"], body

    def test_options_reach_the_header(self):
        status, cookies, _ = self.cookie("")
        self.assertEqual(status, 200)
        self.assertRegex(cookies[0], r"^c=v; Expires=[^;]+$")  # the three-argument form as before
        for options, attrs in (("Path=/app; HttpOnly", ["Path=/app", "HttpOnly"]),
                               ("secure; samesite=none", ["Secure", "SameSite=None"]),
                               (" SameSite=strict ;", ["SameSite=Strict"]),
                               ("SameSite=Lax; Domain=example.com", ["SameSite=Lax", "Domain=example.com"]),
                               ("Domain=.example.com; Path=/", ["Domain=.example.com", "Path=/"])):
            status, cookies, body = self.cookie(options)
            self.assertEqual(status, 200, (options, body))
            parts = cookies[0].split("; ")
            self.assertEqual(parts[0], "c=v")
            self.assertTrue(parts[1].startswith("Expires="))
            self.assertEqual(sorted(parts[2:]), sorted(attrs), options)

    def test_refusals(self):
        for options, message in (("SameSite=None", b"SameSite=None needs Secure"),
                                 ("Path=app", b"invalid option &quot;Path=app&quot;"),
                                 ("Path=/a b", b"invalid option"),
                                 ("Path=/a,b", b"invalid option"),
                                 ("Path=", b"invalid option"),
                                 ("Domain=ex ample.com", b"invalid option"),
                                 ("Domain=-x.com", b"invalid option"),
                                 ("Secure=yes", b"invalid option"),
                                 ("HttpOnly=1", b"invalid option"),
                                 ("SameSite=Maybe", b"invalid option"),
                                 ("Max-Age=10", b"invalid option"),
                                 ("Path=/\r\nX-Evil: 1", b"invalid option")):
            status, cookies, body = self.cookie(options)
            self.assertEqual((status, cookies), (500, []), options)
            self.assertIn(message, body, options)


SITE = None
SERVER = None


def setUpModule():
    global SITE, SERVER
    SITE = tempfile.mkdtemp(prefix="tss-pages-")
    for name, text in PAGES.items():
        write(SITE, name, text, age=20)
    SERVER = test_server.Server("--workers", "1", "--quiet", root=SITE)


def tearDownModule():
    rc, err = SERVER.stop()
    shutil.rmtree(SITE, ignore_errors=True)
    if rc != 0:
        raise RuntimeError("server exit %d: %s" % (rc, err))


if __name__ == "__main__":
    test_server.TSS = sys.argv.pop(1)
    unittest.main()
