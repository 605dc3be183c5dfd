"""The load generator of bench/: it must pass a hub that relays faithfully and
fail loudly on a hub that loses, repeats, reorders or damages one message."""
import base64
import hashlib
import os
import re
import socket
import struct
import subprocess
import threading
import time

import pytest

HEADER = 32
MAGIC_DATA = 0x44424852
MAGIC_SYNC = 0x53424852


def loadgen_path():
    path = os.path.join(os.environ.get("RELAYHUB_BUILD", ""), "bench", "loadgen")
    if not os.access(path, os.X_OK):
        pytest.skip("the load generator is not built (RELAY_BENCH off)")
    return path


def run_loadgen(port, *args, timeout=120):
    p = subprocess.run([loadgen_path(), "-p", str(port), *args], capture_output=True,
                       text=True, timeout=timeout)
    m = re.search(r"^result (.*)$", p.stdout, re.M)
    assert m, p.stdout + p.stderr
    result = dict(kv.split("=", 1) for kv in m.group(1).split())
    return p, result


class FakeHub:
    """A plain-TCP hub in Python that relays whole messages (it knows their
    layout) and can misbehave once, on the k-th data message of client 0."""

    def __init__(self, size, fault=None, k=100, piece=None, ping_cost=0.0, late=0.0):
        self.size, self.fault, self.k = size, fault, k
        # WebSocket clients: each message goes out in fragments of `piece` bytes.
        self.piece = piece
        # A slow hub: each ping it relays takes this long per receiver, one
        # at a time. A late one: a client gets nothing for its first `late` s.
        self.ping_cost, self.late = ping_cost, late
        self.slow = threading.Lock()
        self.pings = 0
        self.lock = threading.Lock()
        self.clients = []
        self.joined = {}
        self.seen = 0
        self.held = None
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                s, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.clients.append(s)
                self.joined[s] = time.monotonic()
            threading.Thread(target=self._serve, args=(s,), daemon=True).start()

    def _handshake(self, s):
        request = b""
        while b"\r\n\r\n" not in request:
            request += s.recv(4096)
        key = re.search(rb"Sec-WebSocket-Key: *(\S+)", request, re.I).group(1)
        accept = base64.b64encode(hashlib.sha1(
            key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
        s.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                  b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")

    @staticmethod
    def _unframe(frames):
        """The payloads of the whole masked client frames in `frames`, and what is left."""
        out = b""
        while len(frames) >= 6:
            n, h = frames[1] & 0x7F, 2
            if n == 126:
                n, h = struct.unpack_from(">H", frames, 2)[0], 4
            elif n == 127:
                n, h = struct.unpack_from(">Q", frames, 2)[0], 10
            if len(frames) < h + 4 + n:
                break
            key = frames[h:h + 4]
            body = frames[h + 4:h + 4 + n]
            out += bytes(b ^ key[i % 4] for i, b in enumerate(body))
            frames = frames[h + 4 + n:]
        return out, frames

    def _frame(self, msg):
        """msg as one message in fragments; "split" ends it in the middle."""
        out = b""
        pieces = [msg[i:i + self.piece] for i in range(0, len(msg), self.piece)]
        split = self.fault == "split" and self.seen == self.k and len(pieces) > 1
        for i, p in enumerate(pieces):
            first = i == 0 or (split and i == len(pieces) // 2)
            last = i == len(pieces) - 1 or (split and i == len(pieces) // 2 - 1)
            head = (0x80 if last else 0) | (2 if first else 0)
            out += struct.pack(">BB", head, 126) + struct.pack(">H", len(p)) + p
        return out

    def _serve(self, s):
        buf = frames = b""
        if self.piece:
            self._handshake(s)
        while True:
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if not data:
                break
            if self.piece:
                data, frames = self._unframe(frames + data)
            buf += data
            while len(buf) >= HEADER:
                magic, sender, seq = struct.unpack_from("<IIQ", buf)
                n = self.size if magic == MAGIC_DATA else HEADER
                if len(buf) < n:
                    break
                msg, buf = buf[:n], buf[n:]
                if magic == MAGIC_SYNC:
                    with self.lock:
                        self.pings += 1
                for out in self._apply(magic, sender, msg):
                    self._broadcast(s, out, magic == MAGIC_SYNC)
        with self.lock:
            self.clients.remove(s)
        s.close()

    def _apply(self, magic, sender, msg):
        if magic != MAGIC_DATA or sender != 0 or self.fault is None:
            return [msg]
        self.seen += 1
        if self.seen == self.k:
            if self.fault == "drop":
                return []
            if self.fault == "duplicate":
                return [msg, msg]
            if self.fault == "corrupt":
                return [msg[:-1] + bytes([msg[-1] ^ 0x01])]
            if self.fault == "swap":
                self.held = msg
                return []
        if self.seen == self.k + 1 and self.held is not None:
            return [msg, self.held]
        return [msg]

    def _broadcast(self, source, msg, ping=False):
        now = time.monotonic()
        with self.lock:
            targets = [c for c in self.clients
                       if c is not source and now - self.joined[c] >= self.late]
        if self.piece:
            msg = self._frame(msg)
        for c in targets:
            if ping and self.ping_cost:
                with self.slow:
                    time.sleep(self.ping_cost)
            try:
                c.sendall(msg)
            except OSError:
                pass

    def close(self):
        self.listener.close()


def test_a_faithful_hub_passes():
    hub = FakeHub(size=100)
    try:
        p, r = run_loadgen(hub.port, "-n", "3", "-m", "100", "-c", "500")
    finally:
        hub.close()
    assert p.returncode == 0, p.stdout + p.stderr
    assert (r["ok"], r["sent"], r["delivered"]) == ("1", "500", "1000")


@pytest.mark.parametrize("ping_cost, late", [(0.01, 0.0), (0.0, 0.5)])
def test_the_sync_gives_a_hub_no_more_pings_than_it_carries(ping_cost, late):
    """A hub that takes 1.3 s to relay the first ping of each of 12 clients,
    or that admits each client only after 0.5 s: every client pings once,
    and again only when nothing arrived for a while, not while the hub is
    still relaying the last round."""
    n = 12
    hub = FakeHub(size=100, ping_cost=ping_cost, late=late)
    try:
        p, r = run_loadgen(hub.port, "-n", str(n), "-m", "100", "-c", "20", "--sync-timeout", "60")
    finally:
        hub.close()
    assert p.returncode == 0, p.stdout + p.stderr
    assert r["delivered"] == str(20 * (n - 1))
    rounds = int(re.search(r"every client heard every other in \S+ s: \d+ pings in (\d+) round",
                           p.stdout).group(1))
    if late:
        # Pings again after 0.25 s, then after 0.5 s more: by then all are in.
        assert 2 <= rounds <= 4, p.stdout
    else:
        # A client this hub had not taken in yet missed the first pings: a
        # second round, then the last pings of those that pinged twice (a
        # machine that stalls for a quarter of a second may add one more).
        # Pinging on a timer, the clients would send dozens of rounds.
        assert rounds <= 3 and hub.pings <= 4 * n, (p.stdout, hub.pings)


@pytest.mark.parametrize("fault, counter, shown", [
    ("drop", "lost", "got 499 of 500 messages from client 0"),
    ("duplicate", "dup", "(duplicate or late)"),
    ("corrupt", "corrupt", "corrupt message (payload)"),
    ("swap", "reorder", "got seq 100, expected 99"),
])
def test_a_faulty_hub_fails_loudly(fault, counter, shown):
    hub = FakeHub(size=100, fault=fault)
    try:
        p, r = run_loadgen(hub.port, "-n", "3", "-m", "100", "-c", "500", "--drain-timeout", "1")
    finally:
        hub.close()
    assert p.returncode == 1
    assert r["ok"] == "0" and int(r[counter]) >= 1, r
    assert "!! FAILED" in p.stdout
    assert shown in p.stderr


@pytest.mark.parametrize("fault", [None, "split"])
def test_messages_in_fragments_are_put_together(fault):
    """WebSocket receivers get each message of 100 KB in fragments of 1000
    bytes: the load generator checks every byte of it, and fails a hub that
    ends a message in the middle."""
    hub = FakeHub(size=100000, fault=fault, k=5, piece=1000)
    try:
        p, r = run_loadgen(hub.port, "-n", "3", "-k", "ws", "-m", "100000", "-c", "20",
                           "--drain-timeout", "1")
    finally:
        hub.close()
    if fault is None:
        assert p.returncode == 0, p.stdout + p.stderr
        assert (r["sent"], r["delivered"]) == ("20", "40")
    else:
        assert p.returncode == 1
        assert "a message ended inside one that was sent whole" in p.stderr


def test_every_kind_through_relayhub(hub):
    """Paced senders of every kind to receivers of every kind, then a
    WebSocket flood to 31 receivers: every message arrives once, intact."""
    p, r = run_loadgen(hub.port, "-n", "8", "-k", "raw,tls,ws,wss", "-s", "4", "-r", "500",
                       "-m", "300", "-c", "200")
    assert p.returncode == 0, p.stdout + p.stderr
    assert (r["sent"], r["delivered"]) == ("800", str(800 * 7))
    p, r = run_loadgen(hub.port, "-n", "32", "-k", "ws", "-m", "1000", "-c", "2000")
    assert p.returncode == 0, p.stdout + p.stderr
    assert r["delivered"] == str(2000 * 31)
    # Messages longer than the packet length, to receivers of every kind.
    p, r = run_loadgen(hub.port, "-n", "4", "-k", "ws,raw,tls,wss", "-m", str(3 << 20), "-c", "5")
    assert p.returncode == 0, p.stdout + p.stderr
    assert r["delivered"] == str(5 * 3)
