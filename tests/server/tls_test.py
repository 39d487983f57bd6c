#!/usr/bin/env python3
"""tls_test.py TSS - tss serve over HTTPS on loopback, with a certificate the test makes
with the openssl command line: TLS 1.2 and 1.3 with the certificate verified, pages
that see HTTPS on and get their session cookie with Secure, bodies in and a file larger
than one TLS piece out on one kept connection, and a client that speaks plain HTTP to
the TLS port is refused without hurting the server; and nginx as the TLS front with the
shipped docs/nginx-tls-proxy.conf, the client's address and the Secure cookie coming
through. Skipped (77) without openssl; the nginx case without nginx.
"""
import http.client
import os
import re
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

TSS = None
WORK = None
SRV = None
PORT = None
CTX = None
BOUND = 20

PAGES = {
    "who.tsp": "<%= WebRequest('HTTPS') %>|<%= FormVar('x') %>|<%= tssUser('SID') > 0 %>",
    "big.bin": "t" * 300000,
    "addr.tsp": "<%= WebRequest('REMOTEADDR') %> <%= WebRequest('HTTPS') %><% x := tssUser('SID') %>",
}


def start(*args):
    proc = subprocess.Popen([TSS, "serve", "--listen", "127.0.0.1:0", "--root", os.path.join(WORK, "site"), *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    ready, _, _ = select.select([proc.stdout], [], [], BOUND)
    line = proc.stdout.readline().decode() if ready else ""
    m = re.fullmatch(r"listening on https://127\.0\.0\.1:(\d+)/\n", line)
    if not m:
        proc.kill()
        proc.wait()
        raise RuntimeError("unexpected first line %r: %s" % (line, proc.stderr.read().decode()))
    return proc, int(m.group(1))


def setUpModule():
    global WORK, SRV, PORT, CTX
    WORK = tempfile.mkdtemp(prefix="tss-tls-")
    site = os.path.join(WORK, "site")
    os.mkdir(site)
    for name, text in PAGES.items():
        with open(os.path.join(site, name), "w") as f:
            f.write(text)
    cert, key = os.path.join(WORK, "cert.pem"), os.path.join(WORK, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=BOUND)
    SRV, PORT = start("--tls-cert", cert, "--tls-key", key, "--session-cookie", "--workers", "2")
    CTX = ssl.create_default_context(cafile=cert)


def tearDownModule():
    if SRV:
        SRV.send_signal(signal.SIGTERM)
        rc = SRV.wait(BOUND)
        SRV.stdout.close()
        SRV.stderr.close()
        if rc != 0:
            raise RuntimeError("server exit %d" % rc)
    shutil.rmtree(WORK, ignore_errors=True)


def client(ctx=None):
    return http.client.HTTPSConnection("127.0.0.1", PORT, timeout=BOUND, context=ctx or CTX)


class Https(unittest.TestCase):
    def test_tls_1_2_and_1_3_with_the_certificate_verified(self):
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            with self.subTest(version=version):
                ctx = ssl.create_default_context(cafile=os.path.join(WORK, "cert.pem"))
                ctx.minimum_version = ctx.maximum_version = version
                c = client(ctx)
                c.request("GET", "/who.tsp?x=1")
                r = c.getresponse()
                self.assertEqual((r.status, r.read()), (200, b"on|1|True\r\n"))
                self.assertEqual(c.sock.version(), {ssl.TLSVersion.TLSv1_2: "TLSv1.2",
                                                    ssl.TLSVersion.TLSv1_3: "TLSv1.3"}[version])
                c.close()

    def test_session_cookie_is_secure(self):
        c = client()
        c.request("GET", "/who.tsp")
        r = c.getresponse()
        r.read()
        cookie = r.getheader("Set-Cookie", "")
        self.assertTrue(cookie.startswith("TSSCtss="), cookie)
        self.assertIn("; Secure", cookie)
        c.close()

    def test_bodies_and_a_large_file_on_one_connection(self):
        c = client()
        for i in range(3):
            c.request("POST", "/who.tsp", body="x=%d" % i, headers={"Content-Type": "application/x-www-form-urlencoded"})
            r = c.getresponse()
            self.assertEqual(r.read(), b"on|%d|True\r\n" % i)
            c.request("GET", "/big.bin")
            r = c.getresponse()
            self.assertEqual(r.read(), PAGES["big.bin"].encode())
        c.close()

    def test_plain_http_on_the_tls_port_is_refused_and_the_server_goes_on(self):
        with socket.create_connection(("127.0.0.1", PORT), timeout=BOUND) as s:
            s.sendall(b"GET /who.tsp HTTP/1.1\r\nHost: x\r\n\r\n")
            data = b""
            try:
                while True:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    data += chunk
            except ConnectionResetError:
                pass
        self.assertNotIn(b"on|", data)
        c = client()
        c.request("GET", "/who.tsp")
        self.assertEqual(c.getresponse().status, 200)
        c.close()

    def test_a_key_that_does_not_fit_is_refused_at_start(self):
        other = os.path.join(WORK, "other.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-out", other], check=True, capture_output=True,
                       timeout=BOUND)
        r = subprocess.run([TSS, "serve", "--listen", "127.0.0.1:0", "--root", WORK, "--tls-cert",
                            os.path.join(WORK, "cert.pem"), "--tls-key", other], capture_output=True, timeout=BOUND)
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"TLS key", r.stderr)


NGINX = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@unittest.skipUnless(NGINX, "nginx not installed")
class BehindNginx(unittest.TestCase):
    """nginx terminates TLS with the shipped docs/nginx-tls-proxy.conf and forwards to a
    plain tss serve that trusts it."""

    def test_client_address_and_secure_cookie_through_the_proxy(self):
        plain, port = start_plain("--trust-proxy", "127.0.0.1", "--session-cookie")
        work = os.path.join(WORK, "nginx")
        os.makedirs(work, exist_ok=True)
        listen = free_port()
        here = os.path.dirname(os.path.abspath(__file__))
        with open(os.path.join(here, "..", "..", "docs", "nginx-tls-proxy.conf")) as f:
            block = f.read()
        for k, v in (("@LISTEN@", "127.0.0.1:%d" % listen), ("@CERT@", os.path.join(WORK, "cert.pem")),
                     ("@KEY@", os.path.join(WORK, "key.pem")), ("@UPSTREAM@", "127.0.0.1:%d" % port)):
            block = block.replace(k, v)
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write("daemon off;\nworker_processes 1;\npid %s/nginx.pid;\nerror_log %s/error.log;\n"
                    "events { worker_connections 64; }\nhttp {\n access_log off;\n"
                    " client_body_temp_path %s/body;\n proxy_temp_path %s/proxy;\n"
                    " fastcgi_temp_path %s/fcgi;\n uwsgi_temp_path %s/uwsgi;\n scgi_temp_path %s/scgi;\n%s\n}\n"
                    % ((work,) * 7 + (block,)))
        nginx = subprocess.Popen([NGINX, "-p", work, "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + BOUND
            while time.monotonic() < deadline:
                try:
                    socket.create_connection(("127.0.0.1", listen), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.05)
            # The client comes from 127.0.0.2 and claims to be someone else.
            c = http.client.HTTPSConnection("127.0.0.1", listen, timeout=BOUND, context=CTX,
                                            source_address=("127.0.0.2", 0))
            c.request("GET", "/addr.tsp", headers={"X-Forwarded-For": "127.113.0.5"})
            r = c.getresponse()
            self.assertEqual((r.status, r.read()), (200, b"127.0.0.2 on\r\n"))
            self.assertIn("; Secure", r.getheader("Set-Cookie", ""))
            c.close()
        finally:
            nginx.send_signal(signal.SIGTERM)
            nginx.wait(BOUND)
            nginx.stderr.close()
            plain.send_signal(signal.SIGTERM)
            plain.wait(BOUND)
            plain.stdout.close()
            plain.stderr.close()


def start_plain(*args):
    proc = subprocess.Popen([TSS, "serve", "--listen", "127.0.0.1:0", "--root", os.path.join(WORK, "site"), *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    ready, _, _ = select.select([proc.stdout], [], [], BOUND)
    line = proc.stdout.readline().decode() if ready else ""
    m = re.fullmatch(r"listening on http://127\.0\.0\.1:(\d+)/\n", line)
    if not m:
        proc.kill()
        proc.wait()
        raise RuntimeError("unexpected first line %r" % line)
    return proc, int(m.group(1))


if __name__ == "__main__":
    TSS = os.path.abspath(sys.argv.pop(1))
    if not shutil.which("openssl"):
        print("openssl not installed: skipped")
        sys.exit(77)
    unittest.main(verbosity=2)
