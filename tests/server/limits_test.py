#!/usr/bin/env python3
"""limits_test.py TSS - connections that hold the page server: a client that trickles
its request head is cut off after --connection-timeout however often it sends a byte,
and a connection above --max-connections gets 503 at once, with the server answering
normally as soon as the others go. Every wait is bounded.
"""
import os
import shutil
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_server  # noqa: E402  (its Server class and pages)

SITE = None
BOUND = 20  # seconds any one wait may take


def setUpModule():
    global SITE
    SITE = tempfile.mkdtemp(prefix="tss-limits-")
    test_server.make_site(os.path.join(SITE, "root"))
    test_server.SITE = os.path.join(SITE, "root")


def tearDownModule():
    shutil.rmtree(SITE, ignore_errors=True)


def status_line(port, request=b"GET /quick.tsp HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"):
    with socket.create_connection(("127.0.0.1", port), timeout=BOUND) as s:
        s.sendall(request)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return data


class Limits(unittest.TestCase):
    def test_trickled_request_head_is_cut_off(self):
        server = test_server.Server("--connection-timeout", "1", "--quiet")
        try:
            head = b"GET /quick.tsp HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"a" * 500
            s = socket.create_connection(("127.0.0.1", server.port), timeout=BOUND)
            s.settimeout(0.25)
            closed = False
            deadline = time.monotonic() + BOUND
            sent = 0
            # Well within the idle timeout between bytes, so only a deadline on the
            # head as a whole ends it.
            while time.monotonic() < deadline and sent < len(head):
                try:
                    s.send(head[sent:sent + 1])
                    sent += 1
                except OSError:
                    closed = True
                    break
                try:
                    if s.recv(1024) == b"":
                        closed = True
                        break
                except socket.timeout:
                    pass
                except OSError:
                    closed = True
                    break
            s.close()
            self.assertTrue(closed, "the trickling client was never cut off")
            self.assertLess(sent, len(head))
            self.assertIn(b" 200 ", status_line(server.port).split(b"\r\n", 1)[0])
        finally:
            server.stop()

    def test_connections_above_the_limit_get_503_at_once(self):
        server = test_server.Server("--max-connections", "5", "--quiet")
        held = []
        try:
            for _ in range(5):
                held.append(socket.create_connection(("127.0.0.1", server.port), timeout=BOUND))
            # The server has seen them all once each is answered (several event loops
            # accept side by side, each at its own pace).
            for s in held:
                s.sendall(b"GET /quick.tsp HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertIn(b" 200 ", s.recv(65536))
            answer = status_line(server.port)
            self.assertTrue(answer.startswith(b"HTTP/1.1 503 "), answer[:80])
            self.assertIn(b"\r\nConnection: close\r\n", answer)
            for s in held:
                s.close()
            held = []
            # Recovery: the held connections are gone as soon as the server sees them go.
            deadline = time.monotonic() + BOUND
            while True:
                first = status_line(server.port).split(b"\r\n", 1)[0]
                if b" 200 " in first or time.monotonic() > deadline:
                    break
                time.sleep(0.05)
            self.assertIn(b" 200 ", first)
        finally:
            for s in held:
                s.close()
            server.stop()


if __name__ == "__main__":
    test_server.TSS = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
