#!/usr/bin/env python3
"""abuse.py - hostile clients for bench/web/endurance.sh, all on loopback.
  abuse.py hold PORT IDLE SLOW SECONDS
      opens IDLE connections that send nothing and SLOW connections that send one byte
      of a request's head a second, keeps them for up to SECONDS, and prints when the
      server closed them: "idle_closed=N slow_closed=N first_close_s=X last_close_s=Y".
  abuse.py limit PORT COUNT
      opens COUNT idle connections (the server's --max-connections), then one more with
      a request, prints how the extra one was answered and how long that took, closes
      the idle ones and prints how long the next request took to be answered.
Every wait is bounded.
"""
import select
import socket
import sys
import time

HEAD = b"GET /page.tsp HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow\r\nX-Pad: " + b"a" * 4000 + b"\r\n\r\n"


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.setblocking(False)
    return s


def hold(port, idle, slow, seconds):
    socks = {}
    for i in range(idle + slow):
        try:
            socks[connect(port)] = ("idle" if i < idle else "slow", 0)
        except OSError:
            break
    opened = time.monotonic()
    closed = {"idle": 0, "slow": 0}
    first = last = None
    next_byte = opened
    while socks and time.monotonic() - opened < seconds:
        now = time.monotonic()
        if now >= next_byte:
            for s, (kind, sent) in list(socks.items()):
                if kind == "slow" and sent < len(HEAD):
                    try:
                        s.send(HEAD[sent:sent + 1])
                        socks[s] = (kind, sent + 1)
                    except OSError:
                        pass
            next_byte = now + 1
        readable, _, _ = select.select(list(socks), [], [], 0.2)
        for s in readable:
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if not data:
                kind = socks.pop(s)[0]
                s.close()
                closed[kind] += 1
                t = time.monotonic() - opened
                first = t if first is None else first
                last = t
    for s in socks:
        s.close()
    print("idle_opened=%d slow_opened=%d idle_closed=%d slow_closed=%d first_close_s=%s last_close_s=%s" % (
        idle, slow, closed["idle"], closed["slow"],
        "-" if first is None else "%.1f" % first, "-" if last is None else "%.1f" % last))


def ask(port, timeout=5):
    """One request; returns (what happened, seconds)."""
    t0 = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(b"GET /page.tsp HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        what = data.split(b"\r\n", 1)[0].decode(errors="replace") if data else "closed without an answer"
    except socket.timeout:
        what = "no answer within %ds" % timeout
    except OSError as e:
        what = "refused: %s" % e.strerror
    return what, time.monotonic() - t0


def limit(port, count):
    idle = []
    for _ in range(count):
        try:
            idle.append(connect(port))
        except OSError:
            break
    time.sleep(0.5)  # the server has accepted them all
    what, took = ask(port)
    print("over the limit (%d held): %s after %.3f s" % (len(idle), what, took))
    for s in idle:
        s.close()
    time.sleep(0.1)
    what, took = ask(port)
    print("after they went: %s after %.3f s" % (what, took))


if __name__ == "__main__":
    if len(sys.argv) == 6 and sys.argv[1] == "hold":
        hold(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]))
    elif len(sys.argv) == 4 and sys.argv[1] == "limit":
        limit(int(sys.argv[2]), int(sys.argv[3]))
    else:
        sys.exit(__doc__)
