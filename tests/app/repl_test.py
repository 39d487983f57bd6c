#!/usr/bin/env python3
"""repl_test.py TSS - the interactive session of tss, driven through a pseudo-terminal:
expressions shown, variables kept from line to line, continuation lines, an error and
the session going on, Ctrl-C stopping a running loop and dropping a typed line, history
written to ~/.tss_history and read back, Halt's status, Ctrl-D; and tss alone without a
terminal still a usage error."""
import os
import pty
import select
import subprocess
import sys
import tempfile
import termios
import time

TSS = sys.argv[1]
TIMEOUT = 10.0


class Session:
    def __init__(self, home, args):
        env = dict(os.environ, HOME=home, TERM="xterm")
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execve(TSS, [TSS] + args, env)
        self.seen = b""
        self.log = b""  # everything, for the failure message

    def expect(self, text):
        """Reads until text has appeared after what earlier expects consumed."""
        want = text.encode()
        deadline = time.time() + TIMEOUT
        while want not in self.seen:
            left = deadline - time.time()
            if left <= 0:
                raise AssertionError("no %r in output:\n%r" % (text, self.log))
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.fd, 4096)
                except OSError:
                    chunk = b""
                if not chunk:
                    raise AssertionError("session ended before %r:\n%r" % (text, self.log))
                self.seen += chunk
                self.log += chunk
        self.seen = self.seen[self.seen.index(want) + len(want):]

    def send(self, data):
        os.write(self.fd, data.encode())

    def wait_mode(self, editing):
        """Waits until the terminal is in the mode of libedit waiting for a line (editing)
        or in the line mode of a running statement, so that a control character reaches
        the one it is meant for."""
        deadline = time.time() + TIMEOUT
        while time.time() < deadline:
            canonical = termios.tcgetattr(self.fd)[3] & termios.ICANON
            if bool(canonical) != editing:
                return
            time.sleep(0.01)
        raise AssertionError("terminal mode never changed:\n%r" % self.log)

    def control(self, char):
        """A control character for libedit, once it reads the terminal itself."""
        self.wait_mode(True)
        self.send(char)

    def line(self, text, *expected):
        self.send(text + "\r")
        for e in expected:
            self.expect(e)

    def wait(self):
        deadline = time.time() + TIMEOUT
        while time.time() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                os.close(self.fd)
                return os.waitstatus_to_exitcode(status)
            try:  # keep the terminal drained so the program never blocks writing
                if select.select([self.fd], [], [], 0.05)[0]:
                    self.log += os.read(self.fd, 4096)
            except OSError:
                pass
        os.kill(self.pid, 9)
        os.waitpid(self.pid, 0)
        raise AssertionError("session did not end:\n%r" % self.log)


def main():
    with tempfile.TemporaryDirectory() as home:
        s = Session(home, [])  # tss alone on a terminal
        s.expect("tss> ")
        s.line("x := 1 + 2; y := 'kept'", "tss> ")
        s.line("x * 2", "6", "tss> ")              # an expression alone is shown
        s.line("Copy(y, 1, 2)", "ke", "tss> ")     # so is a call with a value
        s.line("for i := 1 to 2 do begin", "...> ")  # continuation while BEGIN is open
        s.line("  SendLn(i * x)", "...> ")
        s.line("end", "3", "6", "tss> ")
        s.line("z := x +", "...> ")                 # a trailing operator continues too
        s.line("1;", "tss> ")
        s.line("z", "4", "tss> ")
        s.line("w := ;", "Syntaxerror: Expression expected. [line: 1, column: 6]", "^", "tss> ")
        # The error of a shown expression is placed in what was typed.
        s.line("x div (x - x)", "Runtimeerror: Division by zero [line: 1, column: 3]",
               "  x div (x - x)\r\n    ^", "tss> ")
        s.line("SendLn('after the errors', x)", "after the errors3", "tss> ")
        # Ctrl-C stops a running loop, and the session goes on with its variables.
        s.line("n := 0; while true do n := n + 1")
        s.wait_mode(False)
        time.sleep(0.2)
        s.send("\x03")
        s.expect("Script stopped.")
        s.expect("tss> ")
        s.line("n > 0", "True", "tss> ")
        # Ctrl-C while typing drops the line.
        s.control("SendLn('dropped')")
        s.expect("dropped')")
        s.send("\x03")
        s.expect("tss> ")
        s.line("SendLn('last')", "\nlast", "tss> ")
        s.control("\x04")  # Ctrl-D
        assert s.wait() == 0
        if "dropped" in s.seen.decode(errors="replace"):
            raise AssertionError("a line dropped by Ctrl-C ran")

        with open(os.path.join(home, ".tss_history"), encoding="utf-8", errors="replace") as f:
            history = f.read()
        for typed in ("x := 1 + 2; y := 'kept'", "for i := 1 to 2 do begin", "SendLn('last')"):
            if typed.replace(" ", "\\040") not in history and typed not in history:
                raise AssertionError("%r not in the history file:\n%s" % (typed, history))

        s = Session(home, ["repl"])  # the history comes back: up arrow, the last line
        s.expect("tss> ")
        s.control("\x1b[A")
        s.line("", "\nlast", "tss> ")
        s.line("Halt(3)")
        status = s.wait()
        assert status == 3, status

    r = subprocess.run([TSS], stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
    assert r.returncode == 2 and b"missing command" in r.stderr, r
    print("ok")


if __name__ == "__main__":
    main()
