#!/usr/bin/env python3
"""redis_data_test.py TSS - the session rules of sessions_test.py on the Redis store,
each case on two `tss serve` processes sharing one redis-server this test starts on a
free loopback port: a session's data written through one server is read through the
other, and the live set in Redis shows how many sessions were made. Exits 77 (skipped)
when redis-server is not installed.
"""
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import redis_test  # noqa: E402  (its Redis class)
import sessions_test  # noqa: E402  (the cases)
import test_server  # noqa: E402

REDIS = None


class RedisStore(sessions_test.SessionCases, unittest.TestCase):
    def start(self, *args):
        self.prefix = "t%d:" % id(self)
        servers = [test_server.Server("--quiet", "--sessions", "redis://127.0.0.1:%d" % REDIS.port,
                                      "--session-prefix", self.prefix, *args, root=sessions_test.SITE)
                   for _ in range(2)]
        for s in servers:
            self.addCleanup(self.stop, s)
        return servers

    def stop(self, server):
        rc, err = server.stop()
        self.assertEqual(rc, 0, err)

    def stored_sessions(self):
        return REDIS.command("ZCARD", self.prefix + "live")

    def test_only_changed_names_are_written_as_fields_of_the_record(self):
        a, b = self.servers()
        v = sessions_test.Client(a)
        v.get("/set.tsp?n=x&v=one")
        v.get("/set.tsp?n=y&v=2&t=i", b)
        key = self.prefix + "sess:" + v.cookie[:5] + v.cookie[8:]
        fields = dict(zip(*[iter(REDIS.command("HGETALL", key))] * 2))
        self.assertEqual((fields["v:x"], fields["v:y"], fields["VSIZE"]), ("sone", "i2", str(1 + 3 + 1 + 8)))
        # A page that reads only leaves the fields alone (a write would move VSIZE's time).
        REDIS.command("HSET", key, "v:x", "smarked")
        self.assertEqual(v.get("/get.tsp?n=x&n=y", a), "x=marked;y=2;")
        self.assertEqual(REDIS.command("HGET", key, "v:x"), "smarked")

    def test_without_redis_only_pages_that_need_it_answer_503(self):
        server = test_server.Server("--quiet", "--session-cookie", "--sessions",
                                    "redis://127.0.0.1:%d" % redis_test.free_port(), root=sessions_test.SITE)
        self.addCleanup(self.stop, server)
        for path, headers, want in (("/plain.tsp", {}, 200), ("/get.tsp?n=a", {}, 200),
                                    ("/user.tsp", {}, 503), ("/set.tsp?n=a&v=1", {}, 503),
                                    ("/plain.tsp", {"Cookie": "TSSCtss=abcde001fghijkl"}, 503)):
            status, h, _, body = server.get(path, headers=headers)
            self.assertEqual(status, want, (path, headers, body))
            if want == 503:
                self.assertEqual(h.get("retry-after"), "1")


def setUpModule():
    global REDIS
    if not os.access(redis_test.REDIS_SERVER, os.X_OK):
        print("SKIP: redis-server is not installed")
        sys.exit(77)
    sessions_test.setUpModule()
    REDIS = redis_test.Redis()


def tearDownModule():
    if REDIS:
        REDIS.stop()
    sessions_test.tearDownModule()


if __name__ == "__main__":
    test_server.TSS = sys.argv.pop(1)
    unittest.main()
