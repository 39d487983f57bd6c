#!/usr/bin/env python3
"""framing_test.py TSS - how the page server frames requests on the wire, over raw
sockets on loopback: every request that two parties could frame differently is refused
with one answer (or read one way only and the connection closed), so that no request
hidden in another is ever served; heads up to the limits are served and heads past them
refused at once. Every wait is bounded.
"""
import os
import shutil
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_server  # noqa: E402  (its Server class)

WORK = None
SRV = None
BOUND = 20  # seconds any one wait may take

PAGES = {
    "p.tsp": "[<%= FormVar('x') %>|<%= WebRequest('CONTENTLENGTH') %>|<%= WebRequest('PATHINFO') %>]",
    "hidden.tsp": "HIDDEN",
    "status.tsp": "<% WebResponse('Status', FormVar('s')) %>s",
}


def parse_answers(data):
    """The answers in data, each (status, {header: value}, body); stops at a partial one."""
    out = []
    while data:
        end = data.find(b"\r\n\r\n")
        if end < 0:
            break
        lines = data[:end].decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            headers.setdefault(k.strip().lower(), v.strip())
        n = int(headers.get("content-length", "0"))
        out.append((status, headers, data[end + 4:end + 4 + n]))
        data = data[end + 4 + n:]
    return out


def exchange(port, data, quiet=0.5):
    """Sends data and reads until the server closes or stays quiet for that long; returns
    (answers, closed)."""
    with socket.create_connection(("127.0.0.1", port), timeout=BOUND) as s:
        s.sendall(data)
        got, closed = b"", False
        s.settimeout(quiet)
        deadline = time.monotonic() + BOUND
        while time.monotonic() < deadline:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                closed = True
                break
            if not chunk:
                closed = True
                break
            got += chunk
    return parse_answers(got), closed


HIDDEN = b"GET /hidden.tsp HTTP/1.1\r\nHost: x\r\n\r\n"
H = b"Host: x\r\n"


def setUpModule():
    global WORK, SRV
    WORK = tempfile.mkdtemp(prefix="tss-framing-")
    for name, text in PAGES.items():
        with open(os.path.join(WORK, name), "w") as f:
            f.write(text)
    SRV = test_server.Server("--workers", "2", "--quiet", root=WORK)


def tearDownModule():
    rc, err = SRV.stop()
    shutil.rmtree(WORK, ignore_errors=True)
    if rc != 0:
        raise RuntimeError("server exit %d: %s" % (rc, err))


class Smuggling(unittest.TestCase):
    # name, request (a hidden request follows where a second framing would find one),
    # the one status wanted.
    REFUSED = [
        ("two Content-Length, equal", b"POST /p.tsp HTTP/1.1\r\n" + H + b"Content-Length: 0\r\nContent-Length: 0\r\n\r\n" + HIDDEN, 400),
        ("two Content-Length, differing", b"POST /p.tsp HTTP/1.1\r\n" + H + b"Content-Length: 0\r\nContent-Length: 38\r\n\r\n" + HIDDEN, 400),
        ("Content-Length list", b"POST /p.tsp HTTP/1.1\r\n" + H + b"Content-Length: 0, 0\r\n\r\n" + HIDDEN, 400),
        ("Content-Length -1", b"POST /p.tsp HTTP/1.1\r\n" + H + b"Content-Length: -1\r\n\r\n", 400),
        ("header without a name", b"GET /p.tsp HTTP/1.1\r\n" + H + b": v\r\n" + HIDDEN, 400),
        ("space before the colon", b"GET /p.tsp HTTP/1.1\r\n" + H + b"Content-Length : 38\r\n\r\n" + HIDDEN, 400),
        ("tab before the colon", b"GET /p.tsp HTTP/1.1\r\n" + H + b"X-A\t: 1\r\n\r\n", 400),
        ("folded header", b"GET /p.tsp HTTP/1.1\r\n" + H + b"X-A: a\r\n b\r\n\r\n", 400),
        ("NUL in a value", b"GET /p.tsp HTTP/1.1\r\n" + H + b"X-A: a\x00b\r\n\r\n", 400),
        ("NUL in a name", b"GET /p.tsp HTTP/1.1\r\n" + H + b"X-\x00A: a\r\n\r\n", 400),
        ("bare LF", b"GET /p.tsp HTTP/1.1\n" + H + b"\r\n", 400),
        ("no Host", b"GET /p.tsp HTTP/1.1\r\n\r\n", 400),
        ("two Host", b"GET /p.tsp HTTP/1.1\r\n" + H + H + b"\r\n", 400),
        ("gzip coding", b"POST /p.tsp HTTP/1.1\r\n" + H + b"Transfer-Encoding: gzip\r\n\r\n" + HIDDEN, 501),
        ("gzip after chunked", b"POST /p.tsp HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n" + HIDDEN, 400),
        ("chunked twice", b"POST /p.tsp HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + HIDDEN, 400),
        ("chunked in HTTP/1.0", b"POST /p.tsp HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + HIDDEN, 400),
        ("bad chunk size", b"POST /p.tsp HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked\r\n\r\nzz\r\n\r\n" + HIDDEN, 400),
        ("chunk without its CR LF", b"POST /p.tsp HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked\r\n\r\n1\r\nxy\r\n0\r\n\r\n", 400),
        ("HTTP/2.0 request line", b"GET /p.tsp HTTP/2.0\r\n" + H + b"\r\n", 505),
        ("malformed version", b"GET /p.tsp HTTQ/1.1\r\n" + H + b"\r\n", 400),
    ]

    def test_ambiguous_framing_gets_one_refusal_and_the_close(self):
        for name, request, status in self.REFUSED:
            with self.subTest(name):
                answers, closed = exchange(SRV.port, request)
                self.assertEqual([a[0] for a in answers], [status])
                self.assertEqual(answers[0][1].get("connection"), "close")
                self.assertTrue(closed)
                self.assertNotIn(b"HIDDEN", answers[0][2])

    def test_chunked_with_a_length_is_read_chunked_then_closed(self):
        body = b"x=chunk"
        request = (b"POST /p.tsp HTTP/1.1\r\n" + H + b"Content-Type: application/x-www-form-urlencoded\r\n"
                   b"Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
                   + b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body) + HIDDEN)
        answers, closed = exchange(SRV.port, request)
        self.assertEqual(len(answers), 1)
        self.assertEqual(answers[0][0], 200)
        self.assertTrue(answers[0][2].startswith(b"[chunk|"), answers[0][2])
        self.assertEqual(answers[0][1].get("connection"), "close")
        self.assertTrue(closed)

    def test_chunked_body_with_extensions_and_trailers_keeps_the_connection(self):
        request = (b"POST /p.tsp HTTP/1.1\r\n" + H + b"Content-Type: application/x-www-form-urlencoded\r\n"
                   b"Transfer-Encoding: chunked\r\n\r\n2;ext=1\r\nx=\r\n3\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n"
                   + b"GET /p.tsp?x=next HTTP/1.1\r\n" + H + b"\r\n")
        answers, closed = exchange(SRV.port, request)
        self.assertEqual([a[0] for a in answers], [200, 200])
        self.assertTrue(answers[0][2].startswith(b"[abc|"))
        self.assertTrue(answers[1][2].startswith(b"[next|"))
        self.assertFalse(closed)

    def test_absolute_form_target_is_served_by_its_path(self):
        answers, _ = exchange(SRV.port, b"GET http://example.test:81/p.tsp?x=abs HTTP/1.1\r\n" + H + b"\r\n")
        self.assertEqual(answers[0][0], 200)
        self.assertEqual(answers[0][2], b"[abs||/p.tsp]\r\n")

    def test_http_1_0_needs_no_host_and_closes(self):
        answers, closed = exchange(SRV.port, b"GET /p.tsp?x=old HTTP/1.0\r\n\r\n")
        self.assertEqual(answers[0][0], 200)
        self.assertTrue(closed)


class HeadSizes(unittest.TestCase):
    def line_of(self, size):
        prefix, suffix = b"GET /p.tsp?x=", b" HTTP/1.1"
        return prefix + b"a" * (size - len(prefix) - len(suffix)) + suffix

    def test_request_line_up_to_8000_octets_is_served_and_longer_gets_414(self):
        for size, status in ((8000, 200), (8001, 414), (20000, 414)):
            with self.subTest(size=size):
                answers, _ = exchange(SRV.port, self.line_of(size) + b"\r\n" + H + b"\r\n")
                self.assertEqual([a[0] for a in answers], [status])

    def test_head_up_to_64_kib_is_served_and_larger_gets_431(self):
        start = b"GET /p.tsp HTTP/1.1\r\n" + H
        for size, status in ((65536, 200), (65537, 431)):
            with self.subTest(size=size):
                filler = size - len(start) - len(b"X-F: \r\n\r\n")
                answers, _ = exchange(SRV.port, start + b"X-F: " + b"f" * filler + b"\r\n\r\n")
                self.assertEqual([a[0] for a in answers], [status])

    def test_many_fields_and_cookies_are_served_with_one_answer(self):
        query = b"&".join(b"a%d=1" % i for i in range(500))
        cookies = b"; ".join(b"c%d=v" % i for i in range(1000))
        for request in (b"GET /p.tsp?" + query + b" HTTP/1.1\r\n" + H + b"\r\n",
                        b"GET /p.tsp HTTP/1.1\r\n" + H + b"Cookie: " + cookies + b"\r\n\r\n"):
            answers, _ = exchange(SRV.port, request)
            self.assertEqual([a[0] for a in answers], [200])

    def test_a_head_that_never_ends_is_refused_at_the_limit(self):
        answers, closed = exchange(SRV.port, b"GET /p.tsp HTTP/1.1\r\n" + (b"X-F: v\r\n" * 9000))
        self.assertEqual([a[0] for a in answers], [431])
        self.assertTrue(closed)


class PageStatus(unittest.TestCase):
    def test_interim_status_from_a_page_is_refused(self):
        for s, status in (("100", 500), ("101", 500), ("199", 500), ("200", 200), ("204", 204)):
            with self.subTest(s=s):
                answers, _ = exchange(SRV.port, b"GET /status.tsp?s=%s HTTP/1.1\r\n" % s.encode() + H + b"\r\n")
                self.assertEqual([a[0] for a in answers], [status])


if __name__ == "__main__":
    test_server.TSS = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
