"""A relay on a port of its own, for tests that drive many clients through it;
its console is read as text."""
import os
import re
import signal
import socket
import time

import pytest

from conftest import Relay, unused_port as free_port

LABEL = re.compile(
    r"\r:: SYN from 127\.0\.0\.1:(\d+)  :: server_(\d\d)\.working  active (\d\d)/(\d\d)  "
    r"(?:\n\tInvalid or unsupported WebSocket handshake from the client!\n)?"
    r"(?:(RAW|TLS|WSS|WS)\n|\n\n)")


def label_pattern(client_port):
    """LABEL for the connection from client_port only (the groups stay)."""
    return re.compile(LABEL.pattern.replace(r"(\d+)", "(%d)" % client_port, 1))


class Hub(Relay):
    """relayhub listening on a free port; `out` is its standard output so far."""

    def __init__(self, directory, *args, binary=None, env=None,
                 ready=":: waiting for client connection...\n\n"):
        # A port found free can be taken by another test's socket before the
        # relay binds it: then the relay ends at once and another port is tried.
        for _ in range(3):
            self.port = free_port()
            super().__init__(["-p", str(self.port), *args], directory, env=env, binary=binary)
            if not ready:
                return
            if not self._port_taken(ready):
                break
            self.stop()
        self.wait_for(ready)

    def _port_taken(self, ready, timeout=20.0):
        """Whether the relay ended because its port was taken (else it is
        listening, or wait_for tells what went wrong)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and ready not in self.text:
            if self.proc.poll() is not None:
                time.sleep(0.1)  # the rest of its output
                return "Address already in use" in self.text
            time.sleep(0.02)
        return False

    def stop(self, sig=signal.SIGTERM, timeout=20):
        """As Relay.stop; a hub that SIGTERM or SIGINT ends by the signal itself
        (not by its own polite stop, which exits 0 and lets a sanitizer's leak
        check run) fails the test."""
        code = super().stop(sig, timeout)
        if sig in (signal.SIGTERM, signal.SIGINT) and code == -sig:
            pytest.fail("the hub ended by signal %d instead of stopping:\n%s" % (sig, self.text))
        return code

    @property
    def text(self):
        return bytes(self.out).decode("utf-8", "replace")

    def wait_for(self, pattern, timeout=10.0, start=0):
        """Waits until stdout from text offset `start` matches a text or a
        regex; returns the match."""
        rx = pattern.pattern if isinstance(pattern, re.Pattern) else re.escape(pattern)
        super().wait_for(rx.encode(), timeout=timeout, start=len(self.text[:start].encode()))
        return re.compile(rx).search(self.text, start)

    def label_of(self, client_port, timeout=10.0):
        """The kind label printed for the connection from client_port (None
        when the connection ended before it had one). The system hands a
        client port out again once its connection has ended, so the label of
        an ended connection counts only when no newer one comes."""
        rx = label_pattern(client_port)
        deadline = time.monotonic() + timeout
        while True:
            text = self.text
            last = None
            for m in rx.finditer(text):
                last = m
                if ":: server_%s.fin  " % m.group(2) not in text[m.end():]:
                    return m.group(5)
            if time.monotonic() >= deadline:
                assert last is not None, "no label for port %d:\n%s" % (client_port, text)
                return last.group(5)
            time.sleep(0.02)

    def wait_ended(self, client_port, timeout=20.0):
        """Waits until the connection from client_port has its fin line: one
        that ends while the next is admitted would take that one's kind label
        away, and the others still open keep settle() from returning."""
        m = None
        for m in label_pattern(client_port).finditer(self.text):
            pass
        assert m is not None, "no connection from port %d:\n%s" % (client_port, self.text)
        self.wait_for(":: server_%s.fin  active " % m.group(2), timeout=timeout, start=m.end())

    def settle(self, timeout=20.0):
        """Waits until every connection so far has ended: a connection that ends
        while another is admitted would take that one's kind label away."""
        deadline = time.monotonic() + timeout
        while self.text.count("SYN from") != self.text.count(".fin  active"):
            assert time.monotonic() < deadline, "connections still open:\n" + self.text
            time.sleep(0.05)

    def fds(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def threads(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/task"))


def raw_peer(hub):
    """A plain client that sends nothing, once the relay has admitted it."""
    s = socket.create_connection(("127.0.0.1", hub.port))
    hub.label_of(s.getsockname()[1])
    return s
