#!/usr/bin/env python3
"""limits_memory_test.py TSS - what one page may cost: a page past --page-memory (its
strings and arrays together) or --max-output ends with a 500 naming the limit, the
worker serves the next request, the defaults hold without the options, and a page's
variables let go of their storage when it ends, its compiled tree kept or not.
"""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_server  # noqa: E402  (its Server class)

SITE = None
PAGES = {
    "array.tsp": "<% SetArray(a, INTEGER, StrToInt(FormVar('n'))); Send(length(a)) %>",
    "strings.tsp": "<% SetArray(a, STRING, 200000); for i := 0 to 199999 do a[i] := IntToStr(i) + 'abcdefgh' %>done",
    "out.tsp": "<% Send(format('%' + FormVar('n') + 'd', 1)) %>",
    "flood.tsp": "<% s := format('%1024d', 1); while true do Send(s) %>",
    "quick.tsp": "quick",
}


def setUpModule():
    global SITE
    SITE = tempfile.mkdtemp(prefix="tss-cost-")
    for name, text in PAGES.items():
        with open(os.path.join(SITE, name), "w", newline="") as f:
            f.write(text)


def tearDownModule():
    shutil.rmtree(SITE, ignore_errors=True)


def sanitized():
    with open(test_server.TSS, "rb") as f:
        data = f.read()
    return b"__asan_init" in data or b"__tsan_init" in data


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class PageCost(unittest.TestCase):
    def test_memory_and_output_limits_end_the_page_and_not_the_worker(self):
        server = test_server.Server("--workers", "1", "--quiet", "--page-memory", "4194304",
                                    "--max-output", "1000", root=SITE)
        try:
            # (page, status, what the body holds); each followed by a quick page on the
            # same single worker.
            cases = [
                ("/array.tsp?n=100000", 200, b"100000"),
                ("/array.tsp?n=2000000", 500, b"Memory limit exceeded (limit 4194304 bytes)"),
                ("/strings.tsp", 500, b"Memory limit exceeded (limit 4194304 bytes)"),
                ("/out.tsp?n=998", 200, b" " * 997 + b"1"),  # and the page's line break: 1000
                ("/out.tsp?n=999", 500, b"Output too long (limit 1000 bytes)"),
            ]
            for path, want, part in cases:
                with self.subTest(path=path):
                    status, _, _, body = server.get(path)
                    self.assertEqual(status, want, body[:300])
                    self.assertIn(part, body)
                    if want == 200 and path.startswith("/out"):
                        self.assertEqual(len(body), 1000)
                    self.assertEqual(server.get("/quick.tsp")[0], 200)
        finally:
            server.stop()

    def test_defaults_bound_output(self):
        server = test_server.Server("--workers", "1", "--quiet", root=SITE)
        try:
            status, _, _, body = server.get("/flood.tsp")
            self.assertEqual(status, 500)
            self.assertIn(b"Output too long (limit 67108864 bytes)", body)
            status, _, _, body = server.get("/array.tsp?n=100000000")  # 400 MB
            self.assertEqual(status, 500)
            self.assertIn(b"Memory limit exceeded (limit 268435456 bytes)", body)
            self.assertEqual(server.get("/quick.tsp")[0], 200)
        finally:
            server.stop()

    def test_a_page_lets_go_of_its_storage_when_it_ends(self):
        if sanitized():
            self.skipTest("sanitizer allocators keep freed memory")
        for cache in ("256", "0"):
            with self.subTest(page_cache=cache):
                server = test_server.Server("--workers", "1", "--quiet", "--page-cache", cache, root=SITE)
                try:
                    self.assertEqual(server.get("/quick.tsp")[0], 200)
                    before = rss_kib(server.proc.pid)
                    # 120 MB of elements, twice: compiled, then (with the cache) kept.
                    for _ in range(2):
                        status, _, _, body = server.get("/array.tsp?n=30000000")
                        self.assertEqual((status, body), (200, b"30000000" + test_server.EOL))
                    self.assertLess(rss_kib(server.proc.pid) - before, 40 * 1024)
                finally:
                    server.stop()


if __name__ == "__main__":
    test_server.TSS = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
