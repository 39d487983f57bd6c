#!/usr/bin/env python3
"""redis_test.py TSS - sessions shared by several `tss serve` processes through a
redis-server this test starts on a free loopback port (no persistence) and stops at the
end. Servers listen on 127.0.0.1 port 0; every wait is bounded. Exits 77 (skipped) when
redis-server is not installed.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_server  # noqa: E402  (its Server class)

TSS = None
SITE = None
REDIS = None
REDIS_SERVER = "/usr/bin/redis-server"
TIMEOUT = 30  # seconds any single wait may take (sanitizer builds are slow)

PAGES = {
    "session.tsp": "<%= tssUser('SBRAND') %>|<%= tssUser('NICK') %>|<%= tssUser('USCORE') %>|"
                   "<%= tssUser('SSTATE') %>|<%= tssUser('SID') %>|<%= FormVar('NICK') %>",
    "static.txt": "static\n",
}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Redis:
    """A redis-server of the test's own, with a minimal client for looking at keys."""

    def __init__(self):
        self.port = free_port()
        self.proc = None
        self.start()

    def start(self):
        self.proc = subprocess.Popen([REDIS_SERVER, "--port", str(self.port), "--bind", "127.0.0.1",
                                      "--save", "", "--appendonly", "no", "--daemonize", "no",
                                      "--loglevel", "warning"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            try:
                if self.command("PING") == "PONG":
                    return
            except OSError:
                time.sleep(0.02)
        raise RuntimeError("redis-server did not start")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def command(self, *args):
        out = b"*%d\r\n" % len(args)
        for a in args:
            a = a.encode() if isinstance(a, str) else a
            out += b"$%d\r\n%s\r\n" % (len(a), a)
        with socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT) as s:
            s.sendall(out)
            f = s.makefile("rb")
            return self._read(f)

    def _read(self, f):
        line = f.readline().rstrip(b"\r\n")
        kind, rest = line[:1], line[1:].decode()
        if kind == b"+":
            return rest
        if kind == b"-":
            raise RuntimeError(rest)
        if kind == b":":
            return int(rest)
        if kind == b"$":
            n = int(rest)
            return None if n < 0 else f.read(n + 2)[:-2].decode()
        if kind == b"*":
            return [self._read(f) for _ in range(int(rest))]
        raise RuntimeError("bad reply %r" % line)


class Server(test_server.Server):
    """One `tss serve` process on the shared Redis."""

    def __init__(self, *args):
        super().__init__("--quiet", "--sessions", "redis://127.0.0.1:%d" % REDIS.port, *args, root=SITE)

    def get(self, path, headers=None, conn=None):
        c = conn or self.conn()
        try:
            c.request("GET", path, headers=headers or {})
            r = c.getresponse()
            return r.status, r.getheaders(), r.read()
        finally:
            if conn is None:
                c.close()

    def session(self, query="", headers=None, conn=None):
        """The session page's fields: SBRAND, NICK, USCORE, SSTATE, SID, FormVar('NICK')."""
        status, pairs, body = self.get("/session.tsp" + ("?" + query if query else ""), headers, conn)
        if status != 200:
            raise AssertionError("status %d: %r" % (status, body))
        return body.decode().rstrip("\r\n").split("|"), pairs


class Pair:
    """Two servers on one prefix, stopped (and checked for a clean exit) at the end."""

    def __init__(self, test, *args):
        self.servers = [Server(*args), Server(*args)]
        test.addCleanup(self.stop, test)

    def stop(self, test):
        for s in self.servers:
            rc, err = s.stop()
            test.assertEqual(rc, 0, err)


def key_of(prefix, ident):
    return prefix + "sess:" + ident[:5] + ident[8:]


class SharedSessions(unittest.TestCase):
    def test_a_session_opened_on_one_server_is_served_by_the_other(self):
        a, b = Pair(self, "--session-prefix", "shared:", "--session-cookie").servers
        (ident, nick, score, state, sid, formnick), pairs = a.session("NICK=Ann+Lee&PWD=pw")
        self.assertEqual((nick, score, state, formnick), ("Ann Lee", "0", "1", ""))
        self.assertRegex(ident, r"^[A-Za-z0-9]{5}\d{3}[A-Za-z0-9]{7}$")
        self.assertEqual(sid, str(int(ident[5:8])))
        self.assertTrue(1 <= int(sid) <= 150)
        cookies = [v for k, v in pairs if k.lower() == "set-cookie"]
        self.assertEqual(len(cookies), 1)
        self.assertTrue(cookies[0].startswith("TSSCtss=%s; " % ident), cookies[0])
        for attr in ("HttpOnly", "SameSite=Lax", "Path=/"):
            self.assertIn(attr, cookies[0])
        # USCORE counts the requests on both servers; the cookie works as well as the field.
        for n, (server, query, headers) in enumerate([(b, "tss=" + ident, None), (a, "tss=" + ident, None),
                                                      (b, "", {"Cookie": "TSSCtss=" + ident})], start=1):
            (got, nick, score, state, sid2, _), pairs = server.session(query, headers)
            self.assertEqual((got, nick, score, state, sid2), (ident, "Ann Lee", str(n), "1", sid))
            self.assertFalse([v for k, v in pairs if k.lower() == "set-cookie"])
        record = REDIS.command("HGETALL", key_of("shared:", ident))
        fields = dict(zip(record[::2], record[1::2]))
        self.assertEqual((fields["UNICK"], fields["USCORE"]), ("ANN_LEE", "3"))
        self.assertTrue(fields["PWD"].startswith("$argon2id$"))
        self.assertGreater(REDIS.command("PTTL", key_of("shared:", ident)), 0)

    def test_concurrent_logins_on_two_servers_get_their_own_sessions(self):
        servers = Pair(self, "--session-prefix", "burst:", "--workers", "4").servers
        per_server = 8
        barrier = threading.Barrier(2 * per_server, timeout=TIMEOUT)
        results, errors = {}, []

        def user(i, server, other):
            try:
                nick = "user%02d" % i
                barrier.wait()
                (ident, got, _, state, _, _), _ = server.session("NICK=" + nick)
                if (got, state) != (nick, "1"):
                    raise AssertionError("login of %s saw %r" % (nick, (got, state)))
                (again, got, score, _, _, _), _ = other.session("tss=" + ident)
                if (again, got, score) != (ident, nick, "1"):
                    raise AssertionError("%s on the other server saw %r" % (nick, (again, got, score)))
                results[i] = ident
            except Exception as e:  # collected and reported by the main thread
                errors.append(repr(e))

        threads = [threading.Thread(target=user, args=(i, servers[i % 2], servers[1 - i % 2]))
                   for i in range(2 * per_server)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(TIMEOUT * 2)
        self.assertEqual(errors, [])
        self.assertEqual(len(set(results.values())), 2 * per_server)
        self.assertEqual(REDIS.command("ZCARD", "burst:live"), 2 * per_server)

    def test_the_session_maximum_gives_the_full_table_state(self):
        a, b = Pair(self, "--session-prefix", "max:", "--session-max", "3").servers
        idents = [s.session("NICK=u%d" % i)[0][0] for i, s in enumerate([a, b, a])]
        self.assertEqual(len(set(idents)), 3)
        for server in (a, b):
            (ident, nick, score, state, sid, formnick), _ = server.session("NICK=late")
            self.assertEqual((ident, nick, state, sid, formnick), ("", "late", "0", "0", ""))
        # The sessions that exist are still served.
        (ident, _, score, state, _, _), _ = b.session("tss=" + idents[0])
        self.assertEqual((ident, score, state), (idents[0], "1", "1"))

    def test_a_thousand_sessions_live_at_once_on_two_servers(self):
        servers = Pair(self, "--session-prefix", "many:", "--workers", "4").servers
        total, lanes = 1000, 8
        idents, errors = {}, []

        def lane(k):
            conns = [s.conn() for s in servers]
            try:
                for i in range(k, total, lanes):
                    (ident, _, _, state, _, _), _ = servers[i % 2].session("NICK=n%d" % i, conn=conns[i % 2])
                    if state != "1":
                        raise AssertionError("login %d: state %s" % (i, state))
                    idents[i] = ident
                # Every one of them still live, seen from the server that did not open it.
                for i in range(k, total, lanes):
                    (ident, nick, score, _, _, _), _ = servers[1 - i % 2].session("tss=" + idents[i],
                                                                                 conn=conns[1 - i % 2])
                    if (ident, nick, score) != (idents[i], "n%d" % i, "1"):
                        raise AssertionError("session %d: %r" % (i, (ident, nick, score)))
            except Exception as e:  # collected and reported by the main thread
                errors.append(repr(e))
            finally:
                for c in conns:
                    c.close()

        threads = [threading.Thread(target=lane, args=(k,)) for k in range(lanes)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(TIMEOUT * 10)
        self.assertEqual(errors, [])
        self.assertEqual(len(set(idents.values())), total)
        self.assertEqual(REDIS.command("ZCARD", "many:live"), total)

    def test_a_session_lapses_after_the_lifetime(self):
        a, b = Pair(self, "--session-prefix", "lapse:", "--session-lifetime", "1").servers
        (ident, _, _, _, _, _), _ = a.session("NICK=brief")
        self.assertGreater(REDIS.command("PTTL", key_of("lapse:", ident)), 0)
        time.sleep(2.5)  # past the one-second lifetime
        (fresh, nick, score, state, _, _), _ = b.session("tss=%s&NICK=next" % ident)
        self.assertNotEqual(fresh, ident)
        self.assertEqual((nick, score, state), ("next", "0", "1"))
        self.assertEqual(REDIS.command("EXISTS", key_of("lapse:", ident)), 0)
        self.assertEqual(REDIS.command("ZSCORE", "lapse:live", key_of("", ident)[5:]), None)


class RedisOutage(unittest.TestCase):
    def test_redis_stopped_gives_503_and_started_again_serves_again(self):
        a, b = Pair(self, "--session-prefix", "outage:").servers
        (ident, _, _, _, _, _), _ = a.session("NICK=before")
        REDIS.stop()
        try:
            for server in (a, b):
                for query in ("tss=" + ident, "NICK=during", ""):
                    status, pairs, body = server.get("/session.tsp?" + query)
                    self.assertEqual(status, 503, body)
                    self.assertIn(b"Session store unavailable", body)
                    self.assertNotIn(b"before", body)
                    self.assertIn("text/html", dict((k.lower(), v) for k, v in pairs)["content-type"])
                # Files need no session and the server keeps running.
                status, _, body = server.get("/static.txt")
                self.assertEqual((status, body), (200, b"static\n"))
        finally:
            REDIS.start()
        for server in (a, b):
            deadline = time.monotonic() + TIMEOUT
            while True:
                status, _, body = server.get("/session.tsp?NICK=after")
                if status == 200 or time.monotonic() > deadline:
                    break
                time.sleep(0.05)
            self.assertEqual(status, 200, body)
            fields = body.decode().rstrip("\r\n").split("|")
            self.assertEqual((fields[1], fields[3]), ("after", "1"))
            (again, nick, score, _, _, _), _ = (b if server is a else a).session("tss=" + fields[0])
            self.assertEqual((again, nick, score), (fields[0], "after", "1"))


def setUpModule():
    global SITE, WORK, REDIS
    WORK = tempfile.mkdtemp(prefix="tss-redis-")
    SITE = os.path.join(WORK, "site")
    os.mkdir(SITE)
    for name, text in PAGES.items():
        with open(os.path.join(SITE, name), "w", newline="") as f:
            f.write(text)
    REDIS = Redis()


def tearDownModule():
    REDIS.stop()
    shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    if not os.access(REDIS_SERVER, os.X_OK):
        print("skipped: %s is not installed" % REDIS_SERVER)
        sys.exit(77)
    TSS = test_server.TSS = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
