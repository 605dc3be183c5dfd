"""Runs a relayhub process for end-to-end tests and watches its console."""
import os
import re
import signal
import socket
import subprocess
import threading
import time

BINARY = os.environ.get("RELAYHUB", "relayhub")

LABEL = re.compile(
    r"\r:: SYN from 127\.0\.0\.1:(\d+)  :: server_(\d\d)\.working  active (\d\d)/(\d\d)  "
    r"(?:\n\tInvalid or unsupported WebSocket handshake from the client!\n)?"
    r"(?:(RAW|TLS|WSS|WS)\n|\n\n)")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_certificate(directory, name="relay.pem", days=2):
    """A fresh self-signed P-256 certificate and its key in one PEM file."""
    key = os.path.join(directory, "key.tmp")
    cer = os.path.join(directory, "cer.tmp")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cer,
                    "-days", str(days), "-subj", "/CN=localhost"],
                   check=True, capture_output=True)
    with open(os.path.join(directory, name), "w") as out:
        out.write(open(cer).read() + open(key).read())
    os.remove(key)
    os.remove(cer)


class Hub:
    """One relay process; `out` accumulates everything it printed on stdout."""

    def __init__(self, directory, *args, binary=None, ready=":: waiting for client connection...\n\n"):
        self.port = free_port()
        self.proc = subprocess.Popen([binary or BINARY, "-p", str(self.port), *args], cwd=directory,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = ""
        self.err = ""
        self._cond = threading.Condition()
        self._readers = [threading.Thread(target=self._pump, args=(self.proc.stdout, "out"), daemon=True),
                         threading.Thread(target=self._pump, args=(self.proc.stderr, "err"), daemon=True)]
        for r in self._readers:
            r.start()
        if ready:
            self.wait_for(ready)

    def _pump(self, stream, field):
        while True:
            chunk = os.read(stream.fileno(), 65536)
            if not chunk:
                break
            with self._cond:
                setattr(self, field, getattr(self, field) + chunk.decode("utf-8", "replace"))
                self._cond.notify_all()

    def wait_for(self, pattern, timeout=10.0, start=0):
        """Waits until stdout (from `start`) matches a regex or holds a text; returns the match."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                if isinstance(pattern, re.Pattern):
                    m = pattern.search(self.out, start)
                    if m:
                        return m
                elif pattern in self.out[start:]:
                    return pattern
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None and not self._readers[0].is_alive():
                    raise AssertionError(f"no {pattern!r} in output:\n{self.out}\nstderr:\n{self.err}")
                self._cond.wait(left)

    def label_of(self, client_port, timeout=10.0):
        """The kind label printed for the connection from client_port (None when it failed)."""
        pat = re.compile(LABEL.pattern.replace(r"(\d+)", "(%d)" % client_port, 1))
        return self.wait_for(pat, timeout).group(5)

    def fds(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def threads(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/task"))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for r in self._readers:
            r.join(5)
