#!/usr/bin/env python3
"""db_test.py TSS SITE - `tss serve --db` and `--data` over loopback.

SQLite: the example site's guestbook keeps what is posted (markup and SQL stay text,
the table stays), pages share one database file, data files stay in their folder.
PostgreSQL (when the server binaries are installed; skipped otherwise): a server of the
test's own (initdb in a temporary folder, as the postgres user when run as root, on a
free loopback port, stopped by its pid) that two tss serve processes share as they would
behind a load balancer; while it is stopped, pages that use it answer 503 with
Retry-After and files are still served, and when it is back they run again.
Servers listen on 127.0.0.1 port 0; every wait is bounded.
"""
import glob
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_server  # noqa: E402  (its Server class)

TSS = None
SITE = None
TIMEOUT = 30  # seconds any single wait may take (sanitizer builds are slow)
INJECTION = "'); DROP TABLE entries;--"
MARKUP = '<img id="evil" src="x">'

PG_PAGES = {
    "setup.tsp": "<% DbExec('CREATE TABLE IF NOT EXISTS visits (id SERIAL PRIMARY KEY, server TEXT NOT NULL)') %>ok",
    "visit.tsp": "<% DbExec('INSERT INTO visits (server) VALUES (?)', FormVar('s')); "
                 "Send(DbValue('SELECT count(*) FROM visits')) %>",
    "static.txt": "static\n",
}

FILE_PAGES = {
    "note.tsp": "<% if FormVar('text') <> '' then AppendFile('notes.txt', FormVar('text') + #10); "
                "Send(ReadFile('notes.txt')) %>",
    "escape.tsp": "<% Send(ReadFile(FormVar('name'))) %>",
}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_site(pages):
    root = tempfile.mkdtemp(prefix="tss-db-site-")
    for name, text in pages.items():
        with open(os.path.join(root, name), "w") as f:
            f.write(text)
    return root


def post(server, path, fields):
    body = urllib.parse.urlencode(fields)
    return server.request("POST", path, body=body,
                          headers={"Content-Type": "application/x-www-form-urlencoded"})


class Postgres:
    """initdb and postgres in a temporary folder; None from start() when not installed."""

    def __init__(self):
        bins = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
        self.bin = os.path.dirname(bins[-1]) if bins else None
        self.dir = None
        self.proc = None
        self.port = free_port()
        self.user = None

    def setup(self):
        self.dir = tempfile.mkdtemp(prefix="tss-pg-")
        kwargs = {}
        if os.geteuid() == 0:
            # initdb and postgres refuse to run as root.
            for name in ("postgres", "nobody"):
                try:
                    pw = pwd.getpwnam(name)
                    break
                except KeyError:
                    pw = None
            if pw is None:
                raise unittest.SkipTest("running as root without a postgres or nobody user")
            os.chown(self.dir, pw.pw_uid, pw.pw_gid)
            self.user = (pw.pw_uid, pw.pw_gid)
        with open(os.devnull, "w") as null:
            subprocess.run([self.bin + "/initdb", "-D", self.dir + "/data", "-U", "tss", "-A", "trust",
                            "-E", "UTF8", "--locale=C", "--no-sync"], check=True, stdout=null, stderr=null,
                           timeout=120, **self._as_user())
        self.start()

    def _as_user(self):
        # In its own folder: the test's may be closed to the server's user (a clone under
        # /root), and initdb fails when it cannot find its current directory.
        kwargs = {"cwd": self.dir}
        if self.user:
            kwargs.update(user=self.user[0], group=self.user[1])
        return kwargs

    def start(self):
        self.proc = subprocess.Popen([self.bin + "/postgres", "-D", self.dir + "/data", "-p", str(self.port),
                                      "-k", self.dir, "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off",
                                      "-c", "synchronous_commit=off"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **self._as_user())
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            r = subprocess.run([self.bin + "/pg_isready", "-h", "127.0.0.1", "-p", str(self.port), "-t", "1"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if r.returncode == 0:
                return
            time.sleep(0.05)
        raise RuntimeError("postgres did not start")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)  # fast shutdown, by the pid
            try:
                self.proc.wait(TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def cleanup(self):
        self.stop()
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)


class SqliteTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tss-db-")
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            s.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    def serve(self, *args, root=None):
        s = test_server.Server(*args, "--quiet", root=root)
        self.servers.append(s)
        return s

    def test_guestbook_keeps_markup_and_sql_as_text(self):
        db = os.path.join(self.work, "guestbook.db")
        a = self.serve("--db", "sqlite:" + db, root=SITE)
        b = self.serve("--db", "sqlite:" + db, "--workers", "2", root=SITE)
        status, headers, _, _ = post(a, "/guestbook.tsp", {"name": MARKUP, "message": INJECTION})
        self.assertEqual(status, 303)
        self.assertEqual(headers["location"], "guestbook.tsp")
        post(b, "/guestbook.tsp", {"name": "Bob & Co", "message": "second <b>entry</b>"})
        status, _, _, body = b.get("/guestbook.tsp")
        self.assertEqual(status, 200)
        page = body.decode()
        self.assertIn("2 entries:", page)
        self.assertIn("&lt;img id=&quot;evil&quot; src=&quot;x&quot;&gt;", page)
        self.assertIn("&#39;); DROP TABLE entries;--", page)
        self.assertNotIn(MARKUP, page)
        # Newest first.
        self.assertLess(page.index("Bob &amp; Co"), page.index("&lt;img"))
        status, _, _, body = post(a, "/guestbook.tsp", {"name": "", "message": "x"})
        self.assertEqual(status, 200)
        self.assertIn("Please give your name", body.decode())

    def test_many_clients_posting_at_once_lose_no_entry(self):
        db = os.path.join(self.work, "guestbook.db")
        s = self.serve("--db", "sqlite:" + db, "--workers", "8", root=SITE)
        errors = []

        def client(n):
            for i in range(10):
                status, _, _, _ = post(s, "/guestbook.tsp", {"name": "c%d" % n, "message": "m%d" % i})
                if status != 303:
                    errors.append(status)
        threads = [threading.Thread(target=client, args=(n,)) for n in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(TIMEOUT)
        self.assertEqual(errors, [])
        _, _, _, body = s.get("/guestbook.tsp")
        self.assertIn("160 entries, the 20 newest:", body.decode())

    def test_data_files_stay_in_their_folder(self):
        root = write_site(FILE_PAGES)
        try:
            data = os.path.join(self.work, "data")
            os.mkdir(data)
            s = self.serve("--data", data, root=root)
            post(s, "/note.tsp", {"text": "one"})
            status, _, _, body = post(s, "/note.tsp", {"text": "two"})
            self.assertEqual((status, body.strip()), (200, b"one\ntwo"))
            for name in ("../" + os.path.basename(root) + "/note.tsp", "/etc/passwd", "a/../../x"):
                status, _, _, body = s.get("/escape.tsp?name=" + urllib.parse.quote(name))
                self.assertEqual(status, 500, name)
                self.assertIn(b"refused", body)
            # Without --data the functions say how to get one.
            t = self.serve(root=root)
            status, _, _, body = t.get("/note.tsp")
            self.assertEqual(status, 500)
            self.assertIn(b"start the server with --data DIR", body)
        finally:
            shutil.rmtree(root, ignore_errors=True)

    def test_tss_run_takes_db_and_data(self):
        script = os.path.join(self.work, "s.tss")
        with open(script, "w") as f:
            f.write("DbExec('CREATE TABLE IF NOT EXISTS t (v TEXT)');"
                    "DbExec('INSERT INTO t VALUES (?)', 'x''); DROP TABLE t;--');"
                    "AppendFile('log.txt', DbValue('SELECT v FROM t') + #10);"
                    "Send(DbValue('SELECT count(*) FROM t'), ReadFile('log.txt'));"
                    "DbBegin; DbExec('DELETE FROM t');")
        data = os.path.join(self.work, "data")
        os.mkdir(data)
        for n in (1, 2):
            r = subprocess.run([TSS, "run", "--db", os.path.join(self.work, "run.db"), "--data", data, script],
                               capture_output=True, timeout=TIMEOUT)
            self.assertEqual(r.returncode, 0, r.stderr)
            # The DELETE of the transaction left open is rolled back at the end.
            self.assertEqual(r.stdout, (b"%d" % n) + b"x'); DROP TABLE t;--\n" * n)
        r = subprocess.run([TSS, "run", "--db", "postgresql://u:pw@h/db", script], capture_output=True, timeout=TIMEOUT)
        self.assertEqual(r.returncode, 2)
        self.assertNotIn(b"pw@", r.stderr)

    def test_a_password_in_the_url_is_refused(self):
        r = subprocess.run([TSS, "serve", "--db", "postgresql://app:hunter2@127.0.0.1/db"],
                           capture_output=True, timeout=TIMEOUT)
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"PGPASSWORD", r.stderr)
        self.assertNotIn(b"hunter2", r.stderr)


class PostgresTest(unittest.TestCase):
    pg = None

    @classmethod
    def setUpClass(cls):
        pg = Postgres()
        if not pg.bin:
            raise unittest.SkipTest("PostgreSQL server binaries are not installed (/usr/lib/postgresql/*/bin)")
        try:
            pg.setup()
        except Exception:
            pg.cleanup()
            raise
        cls.pg = pg
        cls.root = write_site(PG_PAGES)

    @classmethod
    def tearDownClass(cls):
        if cls.pg:
            cls.pg.cleanup()
            shutil.rmtree(cls.root, ignore_errors=True)

    def test_two_servers_share_it_and_answer_503_while_it_is_down(self):
        url = "postgresql://tss@127.0.0.1:%d/postgres" % self.pg.port
        a = test_server.Server("--db", url, "--quiet", "--workers", "2", root=self.root)
        b = test_server.Server("--db", url, "--quiet", "--workers", "2", root=self.root)
        try:
            self.assertEqual(a.get("/setup.tsp")[3].strip(), b"ok")
            counts = [int(s.get("/visit.tsp?s=" + n)[3]) for s, n in ((a, "a"), (b, "b"), (a, "a"), (b, "b"))]
            self.assertEqual(counts, [1, 2, 3, 4])

            self.pg.stop()
            for s in (a, b):
                status, headers, _, body = s.get("/visit.tsp?s=x")
                self.assertEqual(status, 503)
                self.assertEqual(headers.get("retry-after"), "1")
                self.assertIn(b"Database unavailable", body)
                self.assertEqual(s.get("/static.txt")[0], 200)

            self.pg.start()
            # Back: pages run again (a worker may first wait out the short retry delay).
            deadline = time.monotonic() + TIMEOUT
            statuses = []
            while time.monotonic() < deadline:
                statuses = [s.get("/visit.tsp?s=y")[0] for s in (a, b) for _ in range(4)]
                if statuses.count(200) == len(statuses):
                    break
                time.sleep(0.3)
            self.assertEqual(statuses.count(200), len(statuses), statuses)
        finally:
            a.stop()
            b.stop()


if __name__ == "__main__":
    TSS = test_server.TSS = os.path.abspath(sys.argv.pop(1))
    SITE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
