#!/usr/bin/env python3
"""test_server.py TSS - the page server over loopback: `tss serve --listen 127.0.0.1:0`
on a temporary site, spoken to with http.client and raw sockets. Every wait is bounded.
"""
import http.client
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import struct
import sys
import tempfile
import threading
import time
import unittest

TSS = None
SITE = None
TIMEOUT = 30  # seconds any single wait may take (sanitizer builds are slow)
EOL = b"\r\n"  # the HTML mode ends every page's output with a line break

PAGES = {
    "hello.tsp": "Hello <%= FormVar('name') %>!",
    "echo.tsp": "<% SendLn(FormVar('x')); SendLn(FormVar('f')); SendLn(WebRequest('CONTENTLENGTH')); "
                "SendLn(WebRequest('REMOTEADDR')); SendLn(WebRequest('REMOTEHOST')); SendLn(ScriptDoc('size')); "
                "SendLn(WebRequest('PATHINFO')); SendLn(WebRequest('URL')) %>",
    "next.tsp": "<% repeat v := FormVar('x', 'next'); Send('[' + v + ']') until v = '' %>",
    "cookie.tsp": "<% Send(Cookie('in')); Cookie('out', 'v1'); Cookie('half', 'h', 0.25) %>",
    "session.tsp": "<%= tssUser('SBRAND') %>|<%= tssUser('NICK') %>|<%= tssUser('USCORE') %>",
    "headers.tsp": "<% WebResponse('X-Mode', 'test'); WebResponse('Status', FormVar('s')); "
                   "WebResponse('Content-Type', 'text/plain; charset=utf-8') %>body",
    "inject.tsp": "<% WebResponse('X-Test', FormVar('v')) %>injected?",
    "injectcookie.tsp": "<% Cookie('c', FormVar('v')) %>injected?",
    "conv.tsp": "<% n := StrToInt(FormVar('n')) %>never",
    "syntax.tsp": "line one\r\nline two\r\n<% x := ; %>\r\n",
    "partial.tsp": "<% Send('printed ' + 'before'); x := StrToInt('zz') %>",
    "forever.tsp": "<% while true do ; %>",
    "quick.tsp": "quick",
    "comment.page": "a<!--= 1 + 2 /-->b",
    "sub/index.tsp": "sub index",
    "html/index.html": "<p>static index</p>",
    "style.css": "body{}",
    "data.json": "{}",
    "note.txt": "plain text\n",
    "blob.bin": "\x00\x01\x02",
}


def make_site(root):
    for name, text in PAGES.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="latin-1", newline="") as f:
            f.write(text)
    os.makedirs(os.path.join(root, "empty"), exist_ok=True)
    outside = os.path.join(os.path.dirname(root), "outside.txt")
    with open(outside, "w") as f:
        f.write("SECRET outside the root\n")
    os.symlink(outside, os.path.join(root, "escape.txt"))
    os.symlink(os.path.dirname(root), os.path.join(root, "updir"))
    os.symlink(os.path.join(root, "note.txt"), os.path.join(root, "inside.txt"))


class Server:
    """One `tss serve` process on the root (default: this module's site); the port comes
    from its first output line. The other server tests use it too."""

    def __init__(self, *args, root=None):
        self.proc = subprocess.Popen([TSS, "serve", "--listen", "127.0.0.1:0", "--root", root or SITE, *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ready, _, _ = select.select([self.proc.stdout], [], [], TIMEOUT)
        if not ready:
            self.proc.kill()
            raise RuntimeError("tss serve printed nothing")
        line = self.proc.stdout.readline().decode()
        m = re.fullmatch(r"listening on http://127\.0\.0\.1:(\d+)/\n", line)
        if not m:
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError("unexpected first line: %r %s" % (line, self.proc.stderr.read().decode()))
        self.port = int(m.group(1))

    def conn(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=TIMEOUT)

    def request(self, method, path, body=None, headers=None):
        c = self.conn()
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.getheaders(), r.read()
        finally:
            c.close()

    def get(self, path, headers=None):
        return self.request("GET", path, headers=headers)

    def raw(self, data):
        """Sends bytes as they are and returns the whole answer (the server closes)."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT) as s:
            s.sendall(data)
            out = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return out
                out += chunk

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise
        err = self.proc.stderr.read().decode(errors="replace")
        self.proc.stdout.close()
        self.proc.stderr.close()
        return rc, err


def setUpModule():
    global SITE, MAIN, WORK
    WORK = tempfile.mkdtemp(prefix="tss-server-")
    SITE = os.path.join(WORK, "site")
    os.mkdir(SITE)
    make_site(SITE)
    MAIN = Server("--workers", "2", "--max-body", "4096", "--script-timeout", "3")


def tearDownModule():
    rc, err = MAIN.stop()
    shutil.rmtree(WORK, ignore_errors=True)
    if rc != 0:
        raise RuntimeError("server exit %d: %s" % (rc, err))


class Pages(unittest.TestCase):
    def test_page_output_and_default_headers(self):
        status, h, _, body = MAIN.get("/hello.tsp?name=Ann")
        self.assertEqual((status, body), (200, b"Hello Ann!" + EOL))
        self.assertEqual(h["content-type"], "text/html; charset=utf-8")
        self.assertEqual(h["content-length"], "12")

    def test_head_sends_headers_only(self):
        status, h, _, body = MAIN.request("HEAD", "/hello.tsp?name=Ann")
        self.assertEqual((status, body, h.get("content-length")), (200, b"", "12"))

    def test_request_as_the_script_sees_it(self):
        body = "x=form&x=second&f=1"
        status, _, _, out = MAIN.request("POST", "/echo.tsp?x=query&f=q", body=body,
                                         headers={"Content-Type": "application/x-www-form-urlencoded"})
        lines = out.decode().split("\r\n") if b"\r\n" in out else out.decode().split("\n")
        self.assertEqual(status, 200)
        self.assertEqual(lines[0], "form")       # body fields come before query fields
        self.assertEqual(lines[1], "1")
        self.assertEqual(lines[2], body)         # CONTENTLENGTH is the body text
        self.assertEqual(lines[3], "127.0.0.1")
        self.assertEqual(lines[4], "127.0.0.1")
        self.assertEqual(lines[5], str(len(PAGES["echo.tsp"])))
        self.assertEqual(lines[6], "/echo.tsp")
        self.assertEqual(lines[7], "/echo.tsp")

    def test_fields_in_order_from_every_source(self):
        cases = [
            ("GET", "/next.tsp?x=a&x=b+c&x=%26", None, None, b"[a][b c][&][]"),
            ("POST", "/next.tsp?x=q", "x=1&x=2", "application/x-www-form-urlencoded", b"[1][2][q][]"),
            ("POST", "/next.tsp", "--XyZ\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nm1\r\n"
             "--XyZ\r\nContent-Disposition: form-data; name=\"x\"; filename=\"f.txt\"\r\n"
             "Content-Type: text/plain\r\n\r\nfile\r\nbytes\r\n--XyZ--\r\n",
             "multipart/form-data; boundary=XyZ", b"[m1][file\r\nbytes][]"),
            ("POST", "/next.tsp?x=q", "x=ignored", "text/plain", b"[q][]"),
        ]
        for method, path, body, ctype, want in cases:
            with self.subTest(path=path, ctype=ctype):
                headers = {"Content-Type": ctype} if ctype else {}
                status, _, _, out = MAIN.request(method, path, body=body, headers=headers)
                self.assertEqual((status, out), (200, want + EOL))

    def test_cookies_in_and_out(self):
        status, _, pairs, out = MAIN.get("/cookie.tsp", headers={"Cookie": "a=1; in=\"hello\"; b=2"})
        self.assertEqual((status, out), (200, b"hello" + EOL))
        cookies = [v for k, v in pairs if k.lower() == "set-cookie"]
        self.assertEqual(len(cookies), 2)
        self.assertTrue(cookies[0].startswith("out=v1; Expires="))
        self.assertRegex(cookies[0], r"Expires=\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT$")
        self.assertTrue(cookies[1].startswith("half=h; Expires="))

    def test_status_and_content_type_from_the_script(self):
        for given, want in [("404", 404), ("201 Created", 201), ("200", 200)]:
            with self.subTest(status=given):
                status, h, _, out = MAIN.get("/headers.tsp?s=" + given.replace(" ", "+"))
                self.assertEqual((status, out), (want, b"body" + EOL))
                self.assertEqual(h["content-type"], "text/plain; charset=utf-8")
                self.assertEqual(h["x-mode"], "test")

    def test_invalid_status_is_a_server_error(self):
        status, _, _, _ = MAIN.get("/headers.tsp?s=abc")
        self.assertEqual(status, 500)


class Errors(unittest.TestCase):
    def test_script_error_page_shows_message_and_line(self):
        status, h, _, out = MAIN.get("/syntax.tsp")
        self.assertEqual(status, 500)
        self.assertEqual(h["content-type"], "text/html; charset=utf-8")
        self.assertTrue(out.startswith(b"<html><body><p>"), out)
        self.assertTrue(out.endswith(b"</p><p>&lt;% x := ; %&gt;</p></body></html>"), out)

    def test_output_before_a_run_time_error_is_dropped(self):
        status, _, _, out = MAIN.get("/partial.tsp")
        self.assertEqual(status, 500)
        self.assertNotIn(b"printed before", out)

    def test_markup_in_a_failing_conversion_is_escaped(self):
        status, _, _, out = MAIN.get("/conv.tsp?n=%3Cscript%3Ealert(%27x%27)%3C/script%3E")
        self.assertEqual(status, 500)
        self.assertNotIn(b"<script>", out)
        self.assertIn(b"&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;", out)

    def test_header_injection_through_the_response_is_refused(self):
        for page in ("inject.tsp", "injectcookie.tsp"):
            for value in ("a%0D%0ASet-Cookie:%20evil=1", "a%0AX-Evil:%201", "a%0Db", "a%00b"):
                with self.subTest(page=page, value=value):
                    status, h, pairs, out = MAIN.get("/%s?v=%s" % (page, value))
                    self.assertEqual(status, 500)
                    self.assertNotIn("x-evil", h)
                    self.assertFalse(any("evil" in v for k, v in pairs))
                    self.assertTrue(out.startswith(b"<html><body><p>Runtimeerror: "), out)

    def test_page_that_never_ends_is_stopped(self):
        status, _, _, out = MAIN.get("/forever.tsp")
        self.assertEqual(status, 500)
        self.assertIn(b"stopped", out)

    def test_concurrent_pages_keep_their_own_request(self):
        errors = []

        def client(k):
            try:
                c = MAIN.conn()  # keep-alive: several requests on one connection
                for j in range(15):
                    name = "c%d-%d" % (k, j)
                    c.request("GET", "/hello.tsp?name=" + name)
                    r = c.getresponse()
                    body = r.read()
                    if body != ("Hello %s!" % name).encode() + EOL:
                        errors.append(body)
                    c.request("GET", "/cookie.tsp", headers={"Cookie": "in=" + name})
                    r = c.getresponse()
                    body = r.read()
                    if body != name.encode() + EOL or len(r.getheader("Set-Cookie", "")) < 10:
                        errors.append(body)
                c.close()
            except Exception as e:  # reported below, in the test's own thread
                errors.append(e)

        threads = [threading.Thread(target=client, args=(k,)) for k in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(TIMEOUT)
        self.assertEqual(errors, [])

    def test_slow_page_does_not_delay_a_quick_one(self):
        done = threading.Event()
        result = {}

        def slow():
            result["slow"] = MAIN.get("/forever.tsp")[0]
            done.set()

        t = threading.Thread(target=slow)
        t.start()
        # The slow page holds one of the two workers until the script timeout; quick pages
        # are answered by the other meanwhile.
        time.sleep(0.3)
        for _ in range(5):
            self.assertEqual(MAIN.get("/quick.tsp")[3], b"quick" + EOL)
        self.assertFalse(done.is_set(), "the quick pages waited for the slow one")
        t.join(TIMEOUT)
        self.assertEqual(result.get("slow"), 500)


class Files(unittest.TestCase):
    def test_static_files(self):
        cases = [("/style.css", "text/css; charset=utf-8", b"body{}"),
                 ("/data.json", "application/json", b"{}"),
                 ("/note.txt", "text/plain; charset=utf-8", b"plain text\n"),
                 ("/blob.bin", "application/octet-stream", b"\x00\x01\x02"),
                 ("/inside.txt", "text/plain; charset=utf-8", b"plain text\n"),
                 ("/html/", "text/html; charset=utf-8", b"<p>static index</p>")]
        for path, ctype, want in cases:
            with self.subTest(path=path):
                status, h, _, out = MAIN.get(path)
                self.assertEqual((status, out), (200, want))
                self.assertEqual(h["content-type"], ctype)
                self.assertEqual(h["content-length"], str(len(want)))
                self.assertIn("last-modified", h)
                status, h, _, out = MAIN.request("HEAD", path)
                self.assertEqual((status, out, h["content-length"]), (200, b"", str(len(want))))

    def test_if_modified_since(self):
        _, h, _, _ = MAIN.get("/note.txt")
        status, _, _, out = MAIN.get("/note.txt", headers={"If-Modified-Since": h["last-modified"]})
        self.assertEqual((status, out), (304, b""))
        status, _, _, _ = MAIN.get("/note.txt", headers={"If-Modified-Since": "Sat, 01 Jan 2000 00:00:00 GMT"})
        self.assertEqual(status, 200)

    def test_directories(self):
        status, h, _, _ = MAIN.get("/sub?a=1")
        self.assertEqual((status, h["location"]), (301, "/sub/?a=1"))
        self.assertEqual(MAIN.get("/sub/")[3], b"sub index" + EOL)
        self.assertEqual(MAIN.get("/empty/")[0], 404)

    def test_methods(self):
        for method, path, allow in [("PUT", "/hello.tsp", "GET, HEAD, POST"), ("DELETE", "/hello.tsp", "GET, HEAD, POST"),
                                    ("POST", "/note.txt", "GET, HEAD"), ("OPTIONS", "/style.css", "GET, HEAD")]:
            with self.subTest(method=method, path=path):
                status, h, _, _ = MAIN.request(method, path, body="")
                self.assertEqual(status, 405)
                self.assertEqual(h["allow"], allow)

    def test_paths_that_leave_the_root(self):
        paths = [b"/../outside.txt", b"/%2e%2e/outside.txt", b"/..%2foutside.txt", b"/%2E%2E%2Foutside.txt",
                 b"/sub/../../outside.txt", b"/sub/%2e%2e/%2e%2e/outside.txt", b"/note.txt%00.tsp",
                 b"/escape.txt", b"/updir/outside.txt", b"/missing.tsp", b"/..", b"/sub/.."]
        for p in paths:
            with self.subTest(path=p):
                out = MAIN.raw(b"GET " + p + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                self.assertTrue(out.startswith(b"HTTP/1.1 404 "), out[:80])
                self.assertNotIn(b"SECRET", out)

    def test_malformed_escape_is_a_bad_request(self):
        out = MAIN.raw(b"GET /no%zzpe HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        self.assertTrue(out.startswith(b"HTTP/1.1 400 "), out[:80])


class Bodies(unittest.TestCase):
    def login(self, server):
        status, _, _, out = server.request("POST", "/session.tsp", body="NICK=Jo&PWD=pw",
                                           headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(status, 200)
        brand, nick, score = out.decode().rstrip("\r\n").split("|")
        self.assertEqual((nick, score), ("Jo", "0"))
        return brand

    def test_body_over_the_limit_runs_no_script(self):
        brand = self.login(MAIN)
        big = "x=" + "a" * 5000
        status, h, _, _ = MAIN.request("POST", "/session.tsp?tss=" + brand, body=big,
                                       headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(status, 413)
        # Chunked bodies carry no length up front; they are counted as they arrive.
        out = MAIN.raw(b"POST /session.tsp?tss=" + brand.encode() + b" HTTP/1.1\r\nHost: x\r\n"
                       b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                       b"".join(b"400\r\n" + b"a" * 1024 + b"\r\n" for _ in range(5)) + b"0\r\n\r\n")
        self.assertTrue(out.startswith(b"HTTP/1.1 413 "), out[:80])
        # Had either run, the session would have counted it.
        out = MAIN.get("/session.tsp?tss=" + brand)[3]
        self.assertEqual(out.decode(), "%s|Jo|1\r\n" % brand)

    def test_session_through_the_brand_label_field(self):
        brand = self.login(MAIN)
        for n in (1, 2):
            self.assertEqual(MAIN.get("/session.tsp?tss=" + brand)[3].decode(), "%s|Jo|%d\r\n" % (brand, n))
        other = MAIN.get("/session.tsp?tss=junk")[3].decode()
        self.assertNotEqual(other.split("|")[0], brand)

    def test_session_through_the_cookie(self):
        srv = Server("--workers", "2", "--session-cookie", "--brand-label", "shop")
        try:
            status, _, pairs, out = srv.request("POST", "/session.tsp", body="NICK=Kim&PWD=x",
                                                headers={"Content-Type": "application/x-www-form-urlencoded"})
            brand = out.decode().split("|")[0]
            cookie = [v for k, v in pairs if k.lower() == "set-cookie" and v.startswith("TSSCshop=")]
            self.assertEqual(len(cookie), 1, pairs)
            self.assertTrue(cookie[0].startswith("TSSCshop=%s; Expires=" % brand))
            out = srv.get("/session.tsp", headers={"Cookie": "TSSCshop=" + brand})[3]
            self.assertEqual(out.decode(), "%s|Kim|1\r\n" % brand)
        finally:
            rc, _ = srv.stop()
            self.assertEqual(rc, 0)


class Options(unittest.TestCase):
    def test_comment_mode_and_own_extensions(self):
        srv = Server("--workers", "1", "--mode", "comment", "--ext", ".page,.htm")
        try:
            self.assertEqual(srv.get("/comment.page")[3], b"a3b" + EOL)
            status, h, _, body = srv.get("/quick.tsp")  # no longer a page: sent as it is
            self.assertEqual((status, h["content-type"], body), (200, "application/octet-stream", b"quick"))
        finally:
            rc, _ = srv.stop()
        self.assertEqual(rc, 0)


class Lifecycle(unittest.TestCase):
    def test_sigterm_lets_a_running_page_finish(self):
        srv = Server("--workers", "1", "--script-timeout", "1", "--access-log", "-")
        result = {}

        def run():
            result["status"] = srv.get("/forever.tsp")[0]

        t = threading.Thread(target=run)
        t.start()
        time.sleep(0.3)
        srv.proc.send_signal(signal.SIGTERM)
        t.join(TIMEOUT)
        rc, err = srv.stop()
        self.assertEqual(rc, 0, err)
        self.assertEqual(result.get("status"), 500)

    def test_client_that_leaves_during_a_page_does_not_hold_up_the_shutdown(self):
        srv = Server("--workers", "1", "--script-timeout", "1")
        with socket.create_connection(("127.0.0.1", srv.port), timeout=TIMEOUT) as s:
            s.sendall(b"GET /forever.tsp HTTP/1.1\r\nHost: x\r\n\r\n")
            time.sleep(0.3)  # the page is running
            # Close with a reset, as a client that gives up does.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        # With one worker this waits until the abandoned page was stopped and resumed.
        self.assertEqual(srv.get("/quick.tsp")[3], b"quick" + EOL)
        rc, err = srv.stop()
        self.assertEqual(rc, 0, err)

    def test_access_log_lines_are_combined_format(self):
        log = os.path.join(WORK, "access.log")
        srv = Server("--workers", "1", "--access-log", log)
        try:
            srv.get("/hello.tsp?name=%22q%22", headers={"User-Agent": "ua\"x", "Referer": "http://r/"})
            srv.get("/missing")
        finally:
            rc, _ = srv.stop()
        self.assertEqual(rc, 0)
        with open(log) as f:
            lines = f.read().splitlines()
        self.assertEqual(len(lines), 2)
        self.assertRegex(lines[0], r'^127\.0\.0\.1 - - \[\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] '
                                   r'"GET /hello\.tsp\?name=%22q%22 HTTP/1\.1" 200 12 "http://r/" "ua\\x22x"$')
        self.assertRegex(lines[1], r'"GET /missing HTTP/1\.1" 404 \d+ "-" "[^"]*"$')


if __name__ == "__main__":
    TSS = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
