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
        """Reads up to the first line end, giving up after ready_timeout."""
        deadline = time.monotonic() + self.ready_timeout
        data = b""
        fd = self.process.stdout.fileno()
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

    def _stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=10)
        self.process.stdout.close()
        self.process.stderr.close()
