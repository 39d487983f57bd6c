#!/usr/bin/env python3
"""cache_test.py TSS [EXAMPLE_SITE] - kept compiled pages answer exactly as fresh
compiles do: two `tss serve` processes on one site, one with --page-cache 0 and one
with the default, get the same requests for every page of the server tests, of the
example site and of pages of this test's own (includes, CONST values, syntax and
run-time errors, in the page and in an include); status, headers (but Date) and body
must agree. Then pages and includes change between requests, and pages whose CONST
values differ from run to run must still differ. Every wait is bounded.
"""
import os
import re
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_server  # noqa: E402  (the server tests' pages and their Server class)

EXAMPLES = None
SITE = None
FRESH = None   # --page-cache 0
KEPT = None    # the default cache

# forever.tsp runs until the script timeout: it says nothing about the cache.
SERVER_PAGES = {k: v for k, v in test_server.PAGES.items() if k != "forever.tsp"}

OWN_PAGES = {
    "inc.tsp": "top\r\n<% CONST k = 3 * 4 + length('abc'); Send(k); {$I 'part'} %>\r\nafter\r\n",
    "part.tss": "CONST two = 1 + 1; Send(' part ' + uppercase('x') + IntToStr(two));",
    "nested.tsp": "<% {$I 'outer'} %>|<% {$I 'outer'} %>",
    "outer.tss": "Send('outer '); {$I 'part'}",
    "incsyntax.tsp": "a\r\nb\r\n<% {$I 'badsyntax'} %>\r\n",
    "badsyntax.tss": "Send('x');\r\nx := ;\r\n",
    "incrun.tsp": "a\r\n<% Send('before'); {$I 'badrun'} %>\r\n",
    "badrun.tss": "Send('r');\r\nn := StrToInt('zz');\r\n",
    "incmissing.tsp": "<% {$I 'nosuchfile'} %>",
    "runerr.tsp": "one\r\ntwo\r\n<% CONST c = 'k' + 'v'; Send(c); n := StrToInt(FormVar('n', 'q')) %>\r\n",
    "undef.tsp": "<% Send(Type(v)); v := 5; Send(Type(v)); if FormVar('x') = '1' then w := 1 %>",
    "pureconst.tsp": "<% CONST a = Sqrt(16) + Abs(-2) * 3; CONST s = copy(uppercase('abcdef'), 2, 3); "
                     "Send(FloatToStr(a) + s) %>",
    "constnow.tsp": "<% CONST t = now; Send(FloatToStr(t)) %>",
    "constrandom.tsp": "<% CONST r = Random; Send(FloatToStr(r)) %>",
    "constfield.tsp": "<% CONST f = FormVar('x'); Send(f) %>",
    "constvar.tsp": "<% CONST c = FormVar('x') + 'z'; d := c; Send(d) %>",
}

QUERIES = ["", "?x=1&name=A%3Cb%3E&n=7&s=404", "?x=2&f=%26&name=O%27Neil"]

# A session identifier: random letters and digits with the slot's three digits inside
# (at least one letter, so that the digits of a number are not taken for one).
SESSION_ID = re.compile(rb"\b(?=[0-9]*[A-Za-z])[A-Za-z0-9]{5}[0-9]{3}[A-Za-z0-9]{7}\b")
EXPIRES = re.compile(r"(?i)expires=[^;]*")
# A session's CSRF token is random like its identifier.
CSRF_TOKEN = re.compile(rb'name="csrf_token" value="[A-Za-z0-9_-]{43}"')


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="latin-1", newline="") as f:
        f.write(text)


def age(path, seconds=120):
    """Files younger than a few seconds are compiled afresh; the test ages them."""
    t = time.time() - seconds
    os.utime(path, (t, t))


def answer(server, method, path, body=None, headers=None):
    status, _, raw, data = server.request(method, path, body=body, headers=headers)
    hdrs = sorted((k.lower(), EXPIRES.sub("expires=*", SESSION_ID.sub(b"<id>", v.encode("latin-1"))
                                          .decode("latin-1")))
                  for k, v in raw if k.lower() != "date")
    return status, hdrs, CSRF_TOKEN.sub(b"<token>", SESSION_ID.sub(b"<id>", data))


def setUpModule():
    global SITE, FRESH, KEPT
    SITE = tempfile.mkdtemp(prefix="tss-cache-")
    pages = dict(SERVER_PAGES)
    pages.update(OWN_PAGES)
    for name, text in pages.items():
        write(os.path.join(SITE, name), text)
    if EXAMPLES and os.path.isdir(EXAMPLES):
        shutil.copytree(EXAMPLES, os.path.join(SITE, "example"))
    for d, _, files in os.walk(SITE):
        for f in files:
            age(os.path.join(d, f))
    test_server.SITE = SITE
    # One worker each, so that every repeated request meets the tree kept by the first.
    # Room for a session per request: both tables must stay short of full alike.
    FRESH = test_server.Server("--workers", "1", "--page-cache", "0", "--quiet", "--session-slots", "999")
    KEPT = test_server.Server("--workers", "1", "--quiet", "--session-slots", "999")


def tearDownModule():
    for s in (FRESH, KEPT):
        if s:
            s.stop()
    if SITE:
        shutil.rmtree(SITE, ignore_errors=True)


def all_pages():
    out = []
    for d, _, files in os.walk(SITE):
        for f in files:
            if f.endswith(".tsp") or f.endswith(".page"):
                out.append("/" + os.path.relpath(os.path.join(d, f), SITE))
    return sorted(out)


class SameAnswers(unittest.TestCase):
    def assertSame(self, method, path, body=None, headers=None, times=3):
        for i in range(times):
            a = answer(FRESH, method, path, body, headers)
            b = answer(KEPT, method, path, body, headers)
            self.assertEqual(a, b, "%s %s, request %d" % (method, path, i + 1))
        return b

    def test_every_page_both_ways(self):
        pages = all_pages()
        self.assertIn("/example/index.tsp", pages) if EXAMPLES else None
        varying = {"/constnow.tsp", "/constrandom.tsp"}
        for path in pages:
            if path in varying:
                continue
            for q in QUERIES:
                self.assertSame("GET", path + q)
            self.assertSame("POST", path, body="x=1&f=posted",
                            headers={"Content-Type": "application/x-www-form-urlencoded"}, times=2)

    def test_errors_quote_their_own_lines(self):
        cases = [
            ("/incsyntax.tsp", 500, b"x := ;"),
            ("/incrun.tsp", 500, b"n := StrToInt(&#39;zz&#39;);"),
            ("/runerr.tsp", 500, b"Send(c); n := StrToInt"),
            ("/incmissing.tsp", 500, b"nosuchfile"),
        ]
        for path, status, line in cases:
            for _ in range(3):
                # Another page between the runs, so a kept tree meets another's registry.
                answer(KEPT, "GET", "/inc.tsp")
                st, _, body = answer(KEPT, "GET", path)
                self.assertEqual(st, status, path)
                self.assertIn(line, body, path)

    def test_variables_start_undefined_at_every_run(self):
        for _ in range(3):
            st, _, body = answer(KEPT, "GET", "/undef.tsp?x=1")
            self.assertEqual(st, 200)
            self.assertEqual(body, answer(FRESH, "GET", "/undef.tsp?x=1")[2])


class Changes(unittest.TestCase):
    def see(self, path, expected):
        for s in (FRESH, KEPT):
            st, _, body = answer(s, "GET", path)
            self.assertEqual((st, body), (200, expected + test_server.EOL), path)

    def test_a_changed_page_is_seen_at_the_next_request(self):
        path = os.path.join(SITE, "change.tsp")
        write(path, "<% Send('one') %>")
        age(path, 300)
        for _ in range(2):
            self.see("/change.tsp", b"one")
        # The same size, an older but different time.
        write(path, "<% Send('two') %>")
        age(path, 200)
        self.see("/change.tsp", b"two")
        # A fresh write, the time of now.
        write(path, "<% Send('six') %>")
        self.see("/change.tsp", b"six")
        # Renamed over it: the same size and time, another inode.
        age(path, 100)
        self.see("/change.tsp", b"six")
        spare = os.path.join(SITE, "change.new")
        write(spare, "<% Send('ten') %>")
        age(spare, 100)
        os.rename(spare, path)
        self.see("/change.tsp", b"ten")
        os.unlink(path)
        for s in (FRESH, KEPT):
            self.assertEqual(answer(s, "GET", "/change.tsp")[0], 404)

    def test_a_changed_include_is_seen_at_the_next_request(self):
        page = os.path.join(SITE, "chinc.tsp")
        inner = os.path.join(SITE, "chinner.tss")
        outer = os.path.join(SITE, "chouter.tss")
        write(page, "<% {$I 'chouter'} %>")
        write(outer, "Send('o:'); {$I 'chinner'}")
        write(inner, "Send('aa');")
        for f in (page, outer, inner):
            age(f, 300)
        for _ in range(2):
            self.see("/chinc.tsp", b"o:aa")
        write(inner, "Send('bb');")  # an include of an include, the same size
        age(inner, 200)
        self.see("/chinc.tsp", b"o:bb")
        write(inner, "Send('cc');")
        self.see("/chinc.tsp", b"o:cc")
        os.unlink(inner)
        for s in (FRESH, KEPT):
            st, _, body = answer(s, "GET", "/chinc.tsp")
            self.assertEqual(st, 500)
            self.assertIn(b"chinner", body)

    def test_const_values_of_the_run_are_not_kept(self):
        for path in ("/constnow.tsp", "/constrandom.tsp"):
            seen = set()
            for _ in range(5):
                st, _, body = answer(KEPT, "GET", path)
                self.assertEqual(st, 200)
                seen.add(body)
            self.assertGreater(len(seen), 1, path)
        for path in ("/constfield.tsp", "/constvar.tsp"):
            for x in ("1", "2", "1"):
                self.assertEqual(answer(KEPT, "GET", path + "?x=" + x)[2],
                                 answer(FRESH, "GET", path + "?x=" + x)[2])
                self.assertIn(x.encode(), answer(KEPT, "GET", path + "?x=" + x)[2])


if __name__ == "__main__":
    test_server.TSS = os.path.abspath(sys.argv.pop(1))
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        EXAMPLES = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
