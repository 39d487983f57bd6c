#!/usr/bin/env python3
"""sessions_test.py TSS - sessions as pages use them, through `tss serve` on loopback:
a request takes a session slot only when its page uses the session, a full table gives
way only by sessions nobody came back to, and a page's own data (SessionVar) lives
across requests with its size bound, SessionEnd, SessionRenew and the CSRF token.

The cases are written once in SessionCases; redis_data_test.py runs them again on the
Redis store (two servers sharing it). Every wait is bounded.
"""
import os
import re
import shutil
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_server  # noqa: E402  (its Server class)

TIMEOUT = 30
FORM = {"Content-Type": "application/x-www-form-urlencoded"}

PAGES = {
    "plain.tsp": "plain",
    "user.tsp": "<%= tssUser('SID') %>|<%= tssUser('SBRAND') %>|<%= tssUser('USCORE') %>|<%= tssUser('NICK') %>",
    # set.tsp?n=NAME&v=VALUE[&t=i|f|b]: one write, of the kind t names (a string without).
    "set.tsp": "<% t := FormVar('t'); v := FormVar('v');"
               " if t = 'i' then SessionVar(FormVar('n'), StrToInt(v))"
               " else if t = 'f' then SessionVar(FormVar('n'), StrToInt(v) / 2)"
               " else if t = 'b' then SessionVar(FormVar('n'), v = '1')"
               " else SessionVar(FormVar('n'), v) %>ok",
    # get.tsp?n=a&n=b: each value and, for numbers, the value plus one (so the kind shows).
    "get.tsp": "<% repeat n := FormVar('n', 'next'); if n <> '' then begin Send(n); Send('=');"
               " Send(SessionVar(n)); Send(';') end until n = '' %>",
    # The kinds come back: numbers add, a boolean decides.
    "kinds.tsp": "<%= SessionVar('i') + 1 %>|<%= SessionVar('f') + 1 %>|<% if SessionVar('b') then Send('T') %>",
    # big.tsp?n=LEN: the string of LEN x under the name a.
    "big.tsp": "<% n := StrToInt(FormVar('n')); s := 'x'; while length(s) < n do s := s + s;"
               " SessionVar('a', copy(s, 1, n)) %>ok",
    "unnamed.tsp": "<%= SessionVar('') %>",
    "len.tsp": "<%= length(SessionVar('a')) %>",
    "end.tsp": "<% SessionVar('x', 'kept'); SessionEnd %>ended|<%= SessionVar('x') %>",
    "endonly.tsp": "<% SessionEnd %>ended",
    "renew.tsp": "<% SessionRenew %><%= tssUser('SBRAND') %>",
    "csrf.tsp": "<% if WebRequest('REQUEST_METHOD') = 'POST' then begin if CsrfCheck then Send('yes')"
                " else Send('no') end else Send(CsrfToken) %>",
    "csrffield.tsp": "<%= CsrfField %>",
    "fail.tsp": "<% SessionVar('x', 'lost'); SessionRenew; n := StrToInt('zz') %>",
    # slow.tsp?n=NAME: writes, then works for a while before it finishes (and commits).
    "slow.tsp": "<% SessionVar(FormVar('n'), 'slow'); i := 0; while i < StrToInt(FormVar('loops')) do"
                " i := i + 1 %>done",
}

ID = re.compile(r"^[A-Za-z0-9]{5}\d{3}[A-Za-z0-9]{7}$")


def make_site():
    site = tempfile.mkdtemp(prefix="tss-sessions-")
    for name, text in PAGES.items():
        with open(os.path.join(site, name), "w") as f:
            f.write(text)
    return site


def cookies(pairs):
    return [v for k, v in pairs if k.lower() == "set-cookie"]


class Client:
    """One visitor: keeps the session cookie the answers set, like a browser."""

    def __init__(self, server, cookie=None):
        self.server = server
        self.cookie = cookie

    def request(self, method, path, body=None, server=None):
        headers = dict(FORM) if body is not None else {}
        if self.cookie:
            headers["Cookie"] = "TSSCtss=" + self.cookie
        status, _, pairs, out = (server or self.server).request(method, path, body=body, headers=headers)
        for c in cookies(pairs):
            if c.startswith("TSSCtss="):
                value = c[len("TSSCtss="):].split(";", 1)[0]
                self.cookie = value or None
        return status, out.decode(errors="replace").rstrip("\r\n"), pairs

    def get(self, path, server=None):
        status, out, _ = self.request("GET", path, server=server)
        if status != 200:
            raise AssertionError("GET %s: %d %s" % (path, status, out))
        return out

    def user(self, server=None):
        sid, brand, score, nick = self.get("/user.tsp", server).split("|")
        return int(sid), brand, int(score), nick


class SessionCases:
    """The rules both stores keep. A subclass gives start(*args) -> [servers] (one or two
    servers on one store), stored_sessions() -> how many sessions the store holds (None
    when it cannot tell), and SLOTS: whether SID numbers slots taken lowest first."""

    SLOTS = False

    def servers(self, *args):
        return self.start("--session-cookie", "--workers", "2", *args)

    def assertStored(self, n):
        got = self.stored_sessions()
        if got is not None:
            self.assertEqual(got, n)

    def test_pages_without_sessions_take_no_slot(self):
        a, *rest = self.servers("--session-slots", "2")
        for method in ("GET", "HEAD", "POST"):
            for _ in range(5):
                status, _, pairs, _ = a.request(method, "/plain.tsp", body="x=1" if method == "POST" else None,
                                                headers=FORM if method == "POST" else {})
                self.assertEqual((status, cookies(pairs)), (200, []))
        # Neither does a page that only reads data a session would hold, nor a CSRF check.
        for path, body in (("/get.tsp?n=a", None), ("/csrf.tsp", "csrf_token=x"), ("/set.tsp?n=a&v=", None),
                           ("/endonly.tsp", None)):
            status, out, pairs = Client(a).request("POST" if body else "GET", path, body=body)
            self.assertEqual((status, cookies(pairs)), (200, []), path)
        self.assertStored(0)
        # A page that uses the session does get one, with the cookie: the first slot, so
        # none of the requests above took one.
        visitor = Client(a)
        sid, brand, score, _ = visitor.user()
        self.assertTrue(ID.match(brand) and sid > 0 and score == 0, (sid, brand))
        if self.SLOTS:
            self.assertEqual(sid, 1)
        self.assertEqual(visitor.cookie, brand)
        self.assertStored(1)

    def test_a_full_table_gives_way_only_by_sessions_nobody_came_back_to(self):
        servers = self.servers("--session-slots", "3", "--session-max", "3")
        a = servers[0]
        b = servers[-1]
        # A login in use, and one whose identifier came back.
        ann = Client(a)
        status, out, _ = ann.request("POST", "/user.tsp", body="NICK=ann&PWD=pw")
        self.assertEqual((status, out.split("|")[3]), (200, "ann"))
        back = Client(b)
        back.user()
        self.assertEqual(back.user(a)[2], 1)
        # Exactly full with one session nobody came back to.
        once = Client(a)
        once_brand = once.user()[1]
        self.assertStored(3)
        # A new visitor takes that slot; the sessions in use keep theirs.
        late = Client(b)
        late_sid, late_brand, _, _ = late.user()
        self.assertTrue(late_sid > 0 and late_brand != once_brand)
        if self.SLOTS:
            self.assertEqual(late_sid, int(once_brand[5:8]))
        self.assertStored(3)
        self.assertEqual(ann.user(b)[2:], (1, "ann"))
        self.assertEqual(back.user(b)[2], 2)
        # The displaced identifier finds nothing: its next request gets a session of its own.
        self.assertNotEqual(once.user(a)[1], once_brand)
        # That one displaced the newest visitor's; once it came back, every session is in
        # use: a new visitor gets none, and its page still runs.
        self.assertEqual(once.user(a)[2], 1)
        self.assertEqual(Client(a).user(), (0, "", 0, ""))
        self.assertEqual(ann.user()[3], "ann")

    def test_session_data_lives_across_requests_with_its_kind(self):
        a, *rest = self.servers()
        b = rest[0] if rest else a
        v = Client(a)
        for query in ("n=s&v=text", "n=i&v=41&t=i", "n=f&v=5&t=f", "n=b&v=1&t=b", "n=e&v=x", "n=&v=unnamed",
                      "n=%3Ca%20b%3E&v=odd"):
            self.assertEqual(v.get("/set.tsp?" + query), "ok")
        self.assertEqual(v.get("/set.tsp?n=e&v="), "ok")  # the empty string removes a name
        self.assertEqual(v.get("/get.tsp?n=s&n=e&n=none&n=%3Ca%20b%3E", b), "s=text;e=;none=;<a b>=odd;")
        self.assertEqual(v.get("/get.tsp?n=", b), "")  # (get.tsp stops at an empty name)
        self.assertEqual(v.get("/unnamed.tsp", b), "unnamed")
        self.assertEqual(v.get("/kinds.tsp", b), "42|3.5|T")
        # Another visitor sees nothing of it.
        self.assertEqual(Client(b).get("/get.tsp?n=s&n=i"), "s=;i=;")

    def test_the_data_bound_exactly_and_one_byte_past_it(self):
        a, *rest = self.servers()
        v = Client(a)
        self.assertEqual(v.get("/big.tsp?n=65535"), "ok")  # the name's byte and 65535: 64 KiB
        status, out, _ = v.request("GET", "/big.tsp?n=65536")
        self.assertEqual(status, 500)
        self.assertIn("the session&#39;s data would pass 65536 bytes", out)
        self.assertEqual(v.get("/len.tsp", rest[0] if rest else a), "65535")
        # Numbers and booleans count 8 bytes, names their length (here with a bound of 10).
        c, *_ = self.servers("--session-data", "10")
        for query, fits in (("n=ab&v=7&t=i", True), ("n=abc&v=7&t=i", False), ("n=ab&v=1&t=b", True),
                            ("n=abc&v=12345678", False), ("n=ab&v=12345678", True)):
            w = Client(c)
            status, _, _ = w.request("GET", "/set.tsp?" + query)
            self.assertEqual(status, 200 if fits else 500, query)

    def test_two_pages_of_one_session_at_once_lose_no_name(self):
        a, *rest = self.servers()
        b = rest[0] if rest else a
        v = Client(a)
        v.user()
        # The slow page writes first and finishes last; what the quick one wrote meanwhile
        # stays, and each name ends as its page wrote it.
        results = []
        slow = threading.Thread(target=lambda: results.append(v.get("/slow.tsp?n=slow&loops=3000000")))
        slow.start()
        time.sleep(0.05)
        self.assertEqual(v.get("/set.tsp?n=quick&v=quick", b), "ok")
        slow.join(TIMEOUT)
        self.assertEqual(results, ["done"])
        self.assertEqual(v.get("/get.tsp?n=slow&n=quick"), "slow=slow;quick=quick;")

    def test_a_failed_page_changes_nothing(self):
        a, *rest = self.servers()
        v = Client(a)
        v.get("/set.tsp?n=x&v=before")
        brand = v.user()[1]
        status, _, pairs = v.request("GET", "/fail.tsp")
        self.assertEqual((status, cookies(pairs)), (500, []))
        self.assertEqual(v.get("/get.tsp?n=x"), "x=before;")
        self.assertEqual(v.user()[1], brand)

    def test_session_end_frees_the_session_and_expires_the_cookie(self):
        a, *rest = self.servers()
        b = rest[0] if rest else a
        v = Client(a)
        v.get("/set.tsp?n=x&v=secret")
        old = v.cookie
        status, out, pairs = v.request("GET", "/end.tsp")
        # After SessionEnd the page has no session; its write before it went with it.
        self.assertEqual((status, out), (200, "ended|"))
        gone = [c for c in cookies(pairs) if c.startswith("TSSCtss=;")]
        self.assertEqual(len(gone), 1, cookies(pairs))
        self.assertStored(0)
        again = Client(b, old)
        self.assertEqual(again.get("/get.tsp?n=x"), "x=;")
        self.assertNotEqual(again.user()[1], old)

    def test_session_renew_keeps_the_data_under_a_new_identifier(self):
        a, *rest = self.servers()
        b = rest[0] if rest else a
        v = Client(a)
        v.request("POST", "/user.tsp", body="NICK=kim")
        v.get("/set.tsp?n=x&v=kept")
        old = v.cookie
        new = v.get("/renew.tsp")
        self.assertTrue(ID.match(new) and new != old and new[5:8] == old[5:8], (old, new))
        self.assertEqual(v.cookie, new)
        self.assertEqual(v.get("/get.tsp?n=x", b), "x=kept;")
        sid, brand, score, nick = v.user(b)
        self.assertEqual((brand, nick), (new, "kim"))
        stale = Client(b, old)
        self.assertEqual(stale.get("/get.tsp?n=x"), "x=;")
        self.assertNotEqual(stale.user()[1], old)

    def test_csrf_token_accepted_and_refused(self):
        a, *rest = self.servers()
        b = rest[0] if rest else a
        v = Client(a)
        token = v.get("/csrf.tsp")
        self.assertRegex(token, r"^[A-Za-z0-9_-]{43}$")
        self.assertEqual(v.get("/csrf.tsp", b), token)  # one token per session
        field = v.get("/csrffield.tsp")
        self.assertEqual(field, '<input type="hidden" name="csrf_token" value="%s">' % token)
        other = Client(b)
        other_token = other.get("/csrf.tsp")
        cases = [
            (v, "/csrf.tsp", "csrf_token=" + token, "yes"),
            (v, "/csrf.tsp", "csrf_token=" + token[:-1] + ("A" if token[-1] != "A" else "B"), "no"),
            (v, "/csrf.tsp", "csrf_token=" + token[:-1], "no"),
            (v, "/csrf.tsp", "csrf_token=", "no"),
            (v, "/csrf.tsp", "x=1", "no"),
            (v, "/csrf.tsp?csrf_token=" + token, "x=1", "no"),  # never from the query
            (v, "/csrf.tsp", "csrf_token=" + other_token, "no"),  # another session's token
            (Client(a), "/csrf.tsp", "csrf_token=" + token, "no"),  # no session at all
        ]
        for client, path, body, want in cases:
            status, out, _ = client.request("POST", path, body=body, server=b)
            self.assertEqual((status, out), (200, want), (path, body))


class MemoryStore(SessionCases, unittest.TestCase):
    SLOTS = True

    def start(self, *args):
        server = test_server.Server(*args, "--quiet", root=SITE)
        self.addCleanup(self.stop, server)
        return [server]

    def stop(self, server):
        rc, err = server.stop()
        self.assertEqual(rc, 0, err)

    def stored_sessions(self):
        return None  # the process's table is not visible from outside

    def servers(self, *args):
        args = [a for a in args]
        # --session-max belongs to the Redis store.
        if "--session-max" in args:
            i = args.index("--session-max")
            del args[i:i + 2]
        return super().servers(*args)


SITE = None


def setUpModule():
    global SITE
    SITE = make_site()


def tearDownModule():
    shutil.rmtree(SITE, ignore_errors=True)


if __name__ == "__main__":
    test_server.TSS = sys.argv.pop(1)
    unittest.main()
