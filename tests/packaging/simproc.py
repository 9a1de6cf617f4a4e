"""Runs the quentar-sim program for a test: loopback, an ephemeral port, and
a --duration, so it stops by itself even if the test dies. The program's
ready signal is its first stdout line, "port N"."""

import os
import selectors
import subprocess
import time


class Simulator:
    def __init__(self, program, *args, duration=20, ready_timeout=10.0):
        self.program = program
        self.args = ["--address", "127.0.0.1", "--port", "0", "--duration", str(duration), *args]
        self.ready_timeout = ready_timeout
        self.process = None
        self.port = None

    def __enter__(self):
        self.process = subprocess.Popen([self.program, *self.args], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        line = self._first_line()
        if not line.startswith(b"port "):
            self._stop()
            raise RuntimeError("quentar-sim did not get ready: %r, stderr %r"
                               % (line, self.process.stderr.read()))
        self.port = int(line.split()[1])
        return self

    def __exit__(self, *exc):
        self._stop()
        return False

    def _first_line(self):
        return first_line(self.process, self.ready_timeout)

    def _stop(self):
        stop(self.process)


def first_line(process, timeout):
    """Reads the process's standard output up to the first line end, giving
    up after `timeout` seconds; the line without its end."""
    deadline = time.monotonic() + timeout
    data = b""
    fd = process.stdout.fileno()
    with selectors.DefaultSelector() as sel:
        sel.register(fd, selectors.EVENT_READ)
        while b"\n" not in data:
            left = deadline - time.monotonic()
            if left <= 0 or not sel.select(left):
                break
            chunk = os.read(fd, 256)
            if not chunk:
                break
            data += chunk
    return data.split(b"\n", 1)[0]


def stop(process):
    """SIGTERM, SIGKILL after 10 s, and the pipes closed."""
    if process.poll() is None:
        process.terminate()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=10)
    process.stdout.close()
    process.stderr.close()
