#!/usr/bin/env python3
"""hardening_test.py TSS - the page server under a hostile client and for its operator,
over loopback: a page whose client left is stopped; shutdown waits for running pages
only; a file cut short while it is sent ends its connection; hidden, backup, include and
database files are not handed out; answers carry nosniff and, where a cookie or a session
is involved, no-store; error pages name files relative to the root, and with --errors
brief show only an incident number that the error log explains; X-Forwarded-For and
X-Forwarded-Proto count from listed proxies only; the options that cannot
work are refused at start; SIGHUP reopens the access log; a failing log and
malformed requests do not flood standard error. Every wait is bounded.
"""
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_server  # noqa: E402  (its Server class)
from framing_test import exchange  # noqa: E402

WORK = None
SITE = None
BOUND = 20  # seconds any one wait may take

PAGES = {
    "quick.tsp": "quick",
    "forever.tsp": "<% while true do ; %>",
    "cookie.tsp": "<% Cookie('c', 'v') %>c",
    "owncache.tsp": "<% Cookie('c', 'v'); WebResponse('Cache-Control', 'max-age=5') %>o",
    "session.tsp": "<%= tssUser('SID') > 0 %>",
    "broken.tsp": "<% {$I 'missing.tss'} %>",
    "runtime.tsp": "<% x := y %>",
    "who.tsp": "<%= WebRequest('REMOTEADDR') %> <%= WebRequest('REMOTEHOST') %> <%= WebRequest('HTTPS') %>"
               "<% x := tssUser('SID') %>",
    "uses.tsp": "<% {$I 'lib.tss'} %>",
    "lib.tss": "Send('from lib');",
    "note.txt": "note",
    ".env": "SECRET=1",
    ".git/config": "[core]",
    ".well-known/x.txt": "dot folder",
    "page.tsp~": "backup",
    ".page.tsp.swp": "swap",
    "old.bak": "bak",
    "data.db": "db",
    "data.sqlite": "db",
    "data.sqlite3": "db",
    "x.tss.txt": "not an include",
}


def setUpModule():
    global WORK, SITE
    WORK = tempfile.mkdtemp(prefix="tss-hardening-")
    SITE = os.path.join(WORK, "site")
    for name, text in PAGES.items():
        path = os.path.join(SITE, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
    os.symlink(os.path.join(SITE, ".env"), os.path.join(SITE, "plain.txt"))
    with open(os.path.join(SITE, "big.bin"), "wb") as f:
        f.write(b"b" * (16 << 20))


def tearDownModule():
    shutil.rmtree(WORK, ignore_errors=True)


def serve(*args):
    return test_server.Server(*args, root=SITE)


def run_tss(*args):
    return subprocess.run([test_server.TSS, "serve", "--listen", "127.0.0.1:0", "--root", SITE, *args],
                          capture_output=True, timeout=BOUND)


class Abandoned(unittest.TestCase):
    def test_pages_whose_client_left_are_stopped_and_free_their_worker(self):
        srv = serve("--workers", "1", "--script-timeout", "120")
        try:
            for linger in (False, True, False, True):
                s = socket.create_connection(("127.0.0.1", srv.port), timeout=BOUND)
                s.sendall(b"GET /forever.tsp HTTP/1.1\r\nHost: x\r\n\r\n")
                time.sleep(0.2)
                if linger:  # a reset, as a client that gives up sends
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()
            # One worker, four pages that would each run two minutes: only stopping them
            # lets this through within the bound.
            self.assertEqual(srv.get("/quick.tsp")[3], b"quick\r\n")
        finally:
            srv.stop()

    def test_sigterm_does_not_wait_for_requests_still_arriving(self):
        srv = serve("--workers", "1", "--script-timeout", "60", "--connection-timeout", "60")
        half = socket.create_connection(("127.0.0.1", srv.port), timeout=BOUND)
        body = socket.create_connection(("127.0.0.1", srv.port), timeout=BOUND)
        try:
            half.sendall(b"GET /quick.tsp HTTP/1.1\r\nHost: x\r\n")
            body.sendall(b"POST /quick.tsp HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc")
            time.sleep(0.3)
            start = time.monotonic()
            srv.proc.send_signal(signal.SIGTERM)
            rc, _ = srv.stop()
            self.assertEqual(rc, 0)
            self.assertLess(time.monotonic() - start, 10)
        finally:
            half.close()
            body.close()

    def test_a_file_cut_short_while_sent_ends_the_connection(self):
        path = os.path.join(SITE, "cut.bin")
        with open(path, "wb") as f:
            f.write(b"c" * (32 << 20))
        srv = serve()
        try:
            with socket.create_connection(("127.0.0.1", srv.port), timeout=BOUND) as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
                s.sendall(b"GET /cut.bin HTTP/1.1\r\nHost: x\r\n\r\n")
                got = s.recv(65536)
                self.assertIn(b"Content-Length: %d" % (32 << 20), got)
                os.truncate(path, 1 << 20)
                deadline = time.monotonic() + BOUND
                while time.monotonic() < deadline:
                    chunk = s.recv(1 << 20)
                    if not chunk:
                        break
                    got += chunk
                else:
                    self.fail("the connection stayed open")
                self.assertLess(len(got), 32 << 20)
            # The server goes on serving.
            self.assertEqual(srv.get("/quick.tsp")[0], 200)
        finally:
            srv.stop()
            os.unlink(path)


class Exposure(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = serve("--session-slots", "999")

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def test_hidden_backup_include_and_database_files_are_not_found(self):
        for path in ("/.env", "/.git/config", "/.git/", "/.well-known/x.txt", "/page.tsp~", "/.page.tsp.swp",
                     "/old.bak", "/lib.tss", "/LIB.TSS", "/data.db", "/data.sqlite", "/data.sqlite3", "/plain.txt",
                     "/%2eenv"):
            with self.subTest(path=path):
                self.assertEqual(self.srv.get(path)[0], 404)
        for path, body in (("/x.tss.txt", b"not an include"), ("/note.txt", b"note"),
                           ("/uses.tsp", b"from lib\r\n")):
            with self.subTest(path=path):
                status, _, _, got = self.srv.get(path)
                self.assertEqual((status, got), (200, body))

    def test_serve_hidden_serves_dot_names_but_still_no_includes(self):
        srv = serve("--serve-hidden")
        try:
            self.assertEqual(srv.get("/.env")[3], b"SECRET=1")
            self.assertEqual(srv.get("/.well-known/x.txt")[3], b"dot folder")
            self.assertEqual(srv.get("/lib.tss")[0], 404)
            self.assertEqual(srv.get("/page.tsp~")[0], 404)
        finally:
            srv.stop()

    def test_every_answer_says_nosniff(self):
        for path in ("/quick.tsp", "/note.txt", "/missing", "/broken.tsp"):
            with self.subTest(path=path):
                self.assertEqual(self.srv.get(path)[1].get("x-content-type-options"), "nosniff")
        answers, _ = exchange(self.srv.port, b"GET / HTTP/1.1\r\n\r\n")
        self.assertEqual(answers[0][1].get("x-content-type-options"), "nosniff")

    def test_cookies_and_sessions_make_an_answer_private(self):
        self.assertEqual(self.srv.get("/cookie.tsp")[1].get("cache-control"), "private, no-store")
        self.assertEqual(self.srv.get("/session.tsp")[1].get("cache-control"), "private, no-store")
        self.assertEqual(self.srv.get("/owncache.tsp")[1].get("cache-control"), "max-age=5")
        self.assertNotIn("cache-control", self.srv.get("/note.txt")[1])
        # A page that never touches the session takes none, and stays cacheable.
        self.assertNotIn("cache-control", self.srv.get("/quick.tsp")[1])

    def test_error_pages_name_files_relative_to_the_root(self):
        status, _, _, body = self.srv.get("/broken.tsp")
        self.assertEqual(status, 500)
        self.assertIn(b"missing.tss", body)
        self.assertNotIn(os.path.realpath(SITE).encode(), body)
        self.assertNotIn(WORK.encode(), body)


class Operator(unittest.TestCase):
    def test_options_that_cannot_work_are_refused_at_start(self):
        for args, message in ((("--brand-label", "a b"), "brand label"), (("--brand-label", "a;b"), "brand label"),
                              (("--connection-timeout", "0"), "--connection-timeout")):
            with self.subTest(args=args):
                r = run_tss(*args)
                self.assertEqual(r.returncode, 2)
                self.assertIn(message, r.stderr.decode())
                self.assertEqual(r.stdout, b"")

    def test_sighup_reopens_the_access_log(self):
        log = os.path.join(WORK, "access.log")
        srv = serve("--access-log", log, "--workers", "1", "--script-timeout", "2")
        try:
            srv.get("/quick.tsp?first")
            os.rename(log, log + ".1")
            result = {}
            t = threading.Thread(target=lambda: result.setdefault("s", srv.get("/forever.tsp")[0]))
            t.start()
            time.sleep(0.3)  # a page is running when the signal comes
            srv.proc.send_signal(signal.SIGHUP)
            t.join(BOUND)
            self.assertEqual(result.get("s"), 500)  # stopped by its timeout, not by the signal
            # The new file appears a moment before the server writes to it: ask until
            # a line lands there.
            deadline = time.monotonic() + BOUND
            n = 0
            while time.monotonic() < deadline:
                n += 1
                srv.get("/quick.tsp?second%d" % n)
                if os.path.exists(log) and os.path.getsize(log) > 0:
                    break
                time.sleep(0.05)
        finally:
            rc, err = srv.stop()
        self.assertEqual(rc, 0, err)
        with open(log + ".1") as f:
            old = f.read()
        with open(log) as f:
            new = f.read()
        self.assertIn("?first", old)
        self.assertIn("?second%d " % n, new)
        self.assertNotIn("?first", new)

    def test_a_failing_access_log_is_reported_once_and_pages_go_on(self):
        srv = serve("--access-log", "/dev/full")
        try:
            for _ in range(20):
                self.assertEqual(srv.get("/quick.tsp")[0], 200)
        finally:
            rc, err = srv.stop()
        self.assertEqual(rc, 0)
        self.assertEqual(len(re.findall("cannot write the log /dev/full", err)), 1, err)

    def test_malformed_requests_are_counted_not_logged_one_by_one(self):
        bad = b"GET /quick.tsp HTTP/1.1\r\nHost: x\r\n: v\r\n\r\n"
        srv = serve()
        try:
            for _ in range(30):
                self.assertEqual(exchange(srv.port, bad)[0][0][0], 400)
        finally:
            rc, err = srv.stop()
        self.assertEqual(rc, 0)
        lines = [l for l in err.splitlines() if l]
        self.assertEqual(len(lines), 1, err)
        self.assertIn("30 malformed requests", lines[0])

        srv = serve("--log-client-errors")
        try:
            for _ in range(3):
                exchange(srv.port, bad)
        finally:
            rc, err = srv.stop()
        self.assertEqual(len(re.findall(r"client error from 127\.0\.0\.1: 400 header without a name", err)), 3, err)


class ProductionErrors(unittest.TestCase):
    LINE = (r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ incident ([0-9A-F]{8}) runtime\.tsp line 1 column \d+: "
            r"Variable Y is not defined\.$")

    def test_brief_errors_show_only_an_incident_number_that_the_log_explains(self):
        log = os.path.join(WORK, "errors.log")
        srv = serve("--errors", "brief", "--error-log", log)
        try:
            status, _, _, body = srv.get("/runtime.tsp")
            self.assertEqual(status, 500)
            m = re.fullmatch(rb"<html><body><p>An error occurred \(incident ([0-9A-F]{8})\)\.</p></body></html>", body)
            self.assertTrue(m, body)
            self.assertEqual(srv.get("/broken.tsp")[0], 500)
        finally:
            rc, err = srv.stop()
        self.assertEqual(rc, 0)
        with open(log) as f:
            lines = f.read().splitlines()
        self.assertEqual(len(lines), 2, lines)
        first = re.match(self.LINE, lines[0])
        self.assertTrue(first, lines[0])
        self.assertEqual(first.group(1).encode(), m.group(1))
        self.assertIn(" broken.tsp", lines[1])
        self.assertNotIn(first.group(1), lines[1])

    def test_detail_errors_keep_the_page_and_log_to_standard_error(self):
        srv = serve("--quiet")
        try:
            status, _, _, body = srv.get("/runtime.tsp")
            self.assertEqual(status, 500)
            self.assertIn(b"Variable Y is not defined", body)
        finally:
            rc, err = srv.stop()
        self.assertTrue(any(re.match(self.LINE, l) for l in err.splitlines()), err)


class Proxies(unittest.TestCase):
    def who(self, srv, forwarded_for, proto="https"):
        headers = {"X-Forwarded-For": forwarded_for, "X-Forwarded-Proto": proto}
        _, h, _, body = srv.get("/who.tsp", headers=headers)
        return body.decode().strip(), h.get("set-cookie", "")

    def test_forwarded_headers_count_from_listed_proxies_only(self):
        listed = serve("--trust-proxy", "127.0.0.1,127.0.9.9", "--session-cookie")
        unlisted = serve("--trust-proxy", "127.0.0.2", "--session-cookie")
        try:
            body, cookie = self.who(listed, "127.51.100.7, 127.113.0.5, 127.0.9.9")
            self.assertEqual(body, "127.113.0.5 127.113.0.5 on")
            self.assertIn("; Secure", cookie)
            self.assertEqual(self.who(listed, "127.0.9.9")[0], "127.0.9.9 127.0.9.9 on")
            self.assertEqual(self.who(listed, "not-an-address, 127.0.9.9")[0], "127.0.0.1 127.0.0.1 on")
            body, cookie = self.who(listed, "127.113.0.5", proto="http")
            self.assertEqual(body, "127.113.0.5 127.113.0.5 off")
            self.assertNotIn("Secure", cookie)
            body, cookie = self.who(unlisted, "127.113.0.5")
            self.assertEqual(body, "127.0.0.1 127.0.0.1 off")
            self.assertNotIn("Secure", cookie)
        finally:
            listed.stop()
            unlisted.stop()
        r = run_tss("--trust-proxy", "proxy.example")
        self.assertEqual(r.returncode, 2)


if __name__ == "__main__":
    test_server.TSS = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
