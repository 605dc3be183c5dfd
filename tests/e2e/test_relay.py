"""The relay end to end: every sender kind to every receiver kind, admission,
control frames, back-pressure and churn, against the real binary."""
import asyncio
import fcntl
import hashlib
import os
import random
import socket
import ssl
import struct
import subprocess
import threading
import time

import pytest
import websockets

from conftest import relayhub_path
from hub import Hub, free_port, label_pattern, raw_peer

KINDS = ["RAW", "TLS", "WS", "WSS"]
TEXT = "relay \u2713 \u0436\u0438\u0437\u043d\u044c".encode()
NOT_UTF8 = b"\xc0\x80\xff binary"


def tls_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


class Peer:
    """One client of any kind, driven through asyncio."""

    @classmethod
    async def open(cls, hub, kind):
        p = cls()
        p.kind = kind
        if kind in ("RAW", "TLS"):
            p.reader, p.writer = await asyncio.open_connection(
                "127.0.0.1", hub.port, ssl=tls_context() if kind == "TLS" else None,
                server_hostname="localhost" if kind == "TLS" else None)
            p.port = p.writer.get_extra_info("sockname")[1]
        else:
            scheme = "wss" if kind == "WSS" else "ws"
            p.ws = await websockets.connect(f"{scheme}://127.0.0.1:{hub.port}/",
                                            ssl=tls_context() if kind == "WSS" else None,
                                            max_size=None, ping_interval=None)
            p.port = p.ws.local_address[1]
        label = await asyncio.to_thread(hub.label_of, p.port)
        assert label == kind
        return p

    async def send(self, data: bytes, text=False):
        if self.kind in ("RAW", "TLS"):
            self.writer.write(data)
            await self.writer.drain()
        else:
            await self.ws.send(data.decode() if text else data)

    async def receive(self, n, timeout=5.0):
        """n bytes for a stream peer; for a WebSocket peer the messages that make up
        n bytes, as (is_text, bytes) pairs."""
        if self.kind in ("RAW", "TLS"):
            return await asyncio.wait_for(self.reader.readexactly(n), timeout)
        got, msgs = 0, []
        while got < n:
            m = await asyncio.wait_for(self.ws.recv(), timeout)
            data = m.encode() if isinstance(m, str) else m
            msgs.append((isinstance(m, str), data))
            got += len(data)
        return msgs

    async def silent(self, timeout=0.3):
        try:
            if self.kind in ("RAW", "TLS"):
                data = await asyncio.wait_for(self.reader.read(1), timeout)
                return data == b""
            await asyncio.wait_for(self.ws.recv(), timeout)
            return False
        except asyncio.TimeoutError:
            return True

    async def close(self):
        if self.kind in ("RAW", "TLS"):
            self.writer.close()
            try:
                await self.writer.wait_closed()
            except (ConnectionError, ssl.SSLError):
                pass
        else:
            await self.ws.close()


def run(coro):
    return asyncio.run(coro)


@pytest.mark.parametrize("sender", KINDS)
@pytest.mark.parametrize("receiver", KINDS)
def test_every_kind_reaches_every_kind(hub, sender, receiver):
    async def scenario():
        r = await Peer.open(hub, receiver)
        s = await Peer.open(hub, sender)
        # valid UTF-8 goes to WebSocket receivers as text
        await s.send(TEXT, text=True)
        got = await r.receive(len(TEXT))
        if receiver in ("WS", "WSS"):
            assert got == [(True, TEXT)]
        else:
            assert got == TEXT
        # after bytes that are not UTF-8 the receiver's stream is binary for good
        for payload in (NOT_UTF8, b"plain ascii again"):
            await s.send(payload)
            got = await r.receive(len(payload))
            assert got == ([(False, payload)] if receiver in ("WS", "WSS") else payload)
            await asyncio.sleep(0.1)  # one read per send for stream senders
        # a sender never hears itself
        assert await s.silent()
        await s.close()
        await r.close()

    run(scenario())


def test_console_lines_and_counts(tmp_path):
    h = Hub(str(tmp_path), "-c", "3")
    try:
        assert ":: bind(0.0.0.0:%d)  RAW WS  max connections: 3\n" % h.port in h.text
        a = socket.create_connection(("127.0.0.1", h.port))
        m = h.wait_for(label_pattern(a.getsockname()[1]))
        assert m.group(3) == "01" and m.group(4) == "03" and m.group(5) == "RAW"
        a.close()
        h.wait_for(":: server_%s.fin  active 00/03\n" % m.group(2))
    finally:
        h.stop()


def test_connection_limit_admits_the_next_client_when_one_leaves(tmp_path):
    h = Hub(str(tmp_path), "-c", "2")
    try:
        a = socket.create_connection(("127.0.0.1", h.port))
        a.sendall(b"a")
        h.wait_for(label_pattern(a.getsockname()[1]))
        b = socket.create_connection(("127.0.0.1", h.port))
        b.sendall(b"b")
        h.wait_for(label_pattern(b.getsockname()[1]))
        c = socket.create_connection(("127.0.0.1", h.port))  # waits in the backlog
        c.sendall(b"c")
        time.sleep(1.0)
        assert "127.0.0.1:%d" % c.getsockname()[1] not in h.text
        a.close()
        assert h.wait_for(label_pattern(c.getsockname()[1])).group(5) == "RAW"
        b.close()
        c.close()
    finally:
        h.stop()


def ws_handshake(port, extra=b""):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" + extra)
    reply = b""
    while not reply.endswith(b"\r\n\r\n"):
        reply += s.recv(1)
    assert b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n" in reply
    return s


def masked(opcode, payload, fin=True):
    key = os.urandom(4)
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0xFE]) + struct.pack(">H", n)
    else:
        head += bytes([0xFF]) + struct.pack(">Q", n)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def recv_exact(s, n, timeout=5.0):
    s.settimeout(timeout)
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def test_ping_is_answered_and_close_is_acknowledged(hub):
    # From here on: the system hands a client port out again, and an older
    # connection from the same port has a line of its own before this one.
    start = len(hub.text)
    s = ws_handshake(hub.port)
    m = hub.wait_for(label_pattern(s.getsockname()[1]), start=start)
    assert m.group(5) == "WS"
    r = raw_peer(hub)
    # ping, empty text, pong and a data frame in one write: only the data is relayed
    s.sendall(masked(0x9, b"are you there") + masked(0x1, b"") + masked(0xA, b"x") +
              masked(0x1, b"after"))
    assert recv_exact(s, 15) == b"\x8a\x0dare you there"
    assert recv_exact(r, 5) == b"after"
    s.sendall(masked(0x8, b"\x03\xe8"))
    assert recv_exact(s, 4) == b"\x88\x02\x03\xe8"
    hub.wait_for(":: server_%s.fin  active " % m.group(2), start=m.end())
    assert recv_exact(s, 1) == b""  # the relay closed the connection
    s.close()
    r.close()


def _relay_idle(pid, relay_port, peer_port):
    """Every thread of the relay is blocked and it has read all that the peer sent."""
    for t in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{t}/stat") as f:
            if f.read().rsplit(")", 1)[1].split()[0] not in "SD":
                return False
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            local, remote, _, queues = line.split()[1:5]
            if (int(local.split(":")[1], 16) == relay_port and
                    int(remote.split(":")[1], 16) == peer_port):
                return int(queues.split(":")[1], 16) == 0
    return False


def _wait(condition, what, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.01)


def test_a_receiver_relays_from_the_moment_its_label_is_written(tmp_path):
    """A peer may send the moment it sees another's kind label. The relay is
    held inside that label's write (its console pipe is full) while a peer
    sends; once the write goes through, the new client gets what was sent."""
    rd, wr = os.pipe()
    fcntl.fcntl(wr, 1031, 4096)  # F_SETPIPE_SZ: one page
    port = free_port()
    proc = subprocess.Popen([relayhub_path(), "-p", str(port), "-c", "2"], cwd=tmp_path,
                            stdin=subprocess.DEVNULL, stdout=wr, stderr=subprocess.DEVNULL)
    out = b""

    def read_until(text):
        nonlocal out
        while text not in out:
            out += os.read(rd, 65536)

    try:
        read_until(b":: waiting for client connection...\n\n")
        s = socket.create_connection(("127.0.0.1", port))
        read_until(b"  RAW\n")
        r = socket.socket()
        r.bind(("127.0.0.1", 0))
        # Room for the admission line (whichever slot takes it) and not a byte
        # more: the write of the kind label blocks.
        syn = b"\r:: SYN from 127.0.0.1:%d  :: server_NN.working  active 02/02  " % r.getsockname()[1]
        os.write(wr, b"x" * (4096 - len(syn)))
        r.connect(("127.0.0.1", port))
        r.sendall(b"r first")

        def in_pipe_write():
            for t in os.listdir(f"/proc/{proc.pid}/task"):
                with open(f"/proc/{proc.pid}/task/{t}/wchan") as f:
                    if f.read().endswith("pipe_write"):
                        return True
            return False

        _wait(in_pipe_write, "the relay never blocked on its console")
        s.sendall(b"s now")
        _wait(lambda: _relay_idle(proc.pid, port, s.getsockname()[1]),
              "the relay never took what the peer sent")
        while out.count(b"  RAW\n") < 2:  # draining the pipe lets the label through
            out += os.read(rd, 65536)
        assert recv_exact(r, 5) == b"s now"
        assert recv_exact(s, 7) == b"r first"
        s.close()
        r.close()
    finally:
        proc.kill()
        proc.wait()
        os.close(rd)
        os.close(wr)


async def _websockets_ping(hub):
    c = await Peer.open(hub, "WS")
    pong = await c.ws.ping(b"keepalive")
    await asyncio.wait_for(pong, 5)
    other = await Peer.open(hub, "RAW")
    await c.send(b"still here", text=True)
    assert await other.receive(10) == b"still here"
    await c.close()
    await other.close()


def test_library_keepalive_ping_keeps_the_connection(hub):
    run(_websockets_ping(hub))


def test_large_packets_reach_websocket_receivers(hub):
    async def scenario():
        r = await Peer.open(hub, "WS")
        s = await Peer.open(hub, "RAW")
        data = bytes(random.Random(7).randrange(32, 127) for _ in range(64 * 1024))
        await s.send(data)
        msgs = await r.receive(len(data))
        assert b"".join(m for _, m in msgs) == data
        await s.close()
        await r.close()

    run(scenario())


def test_draft76_sender_is_relayed_as_its_text(hub):
    r = raw_peer(hub)
    s = socket.create_connection(("127.0.0.1", hub.port))
    s.sendall(b"GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nUpgrade: WebSocket\r\n"
              b"Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nOrigin: http://example.com\r\n\r\n^n:ds[4U")
    reply = b""
    while b"\r\n\r\n" not in reply:
        reply += s.recv(1)
    assert recv_exact(s, 16) == b"8jKS'y:G*Co,Wxa-"
    assert hub.label_of(s.getsockname()[1]) == "WS"
    # two messages, the second ending exactly at the end of the read
    s.sendall(b"\x00first\xff\x00second\xff")
    assert recv_exact(r, 11) == b"firstsecond"
    s.close()
    r.close()


def test_tls_client_that_is_not_websocket_keeps_its_first_message(hub):
    r = raw_peer(hub)
    start = len(hub.text)
    t = tls_context().wrap_socket(socket.create_connection(("127.0.0.1", hub.port)),
                                  server_hostname="localhost")
    t.sendall(b"first message")
    assert recv_exact(r, 13) == b"first message"
    assert hub.label_of(t.getsockname()[1]) == "TLS"
    assert "Invalid or unsupported" not in hub.text[start:]
    t.close()
    r.close()


def test_plain_http_request_is_refused_as_websocket_and_not_relayed(hub):
    r = raw_peer(hub)
    start = len(hub.text)
    s = socket.create_connection(("127.0.0.1", hub.port))
    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    assert hub.label_of(s.getsockname()[1]) == "RAW"
    assert "\n\tInvalid or unsupported WebSocket handshake from the client!\n" in hub.text[start:]
    s.sendall(b"later")
    assert recv_exact(r, 5) == b"later"  # nothing of the request came before it
    s.close()
    r.close()


def test_slow_receiver_holds_its_sender_and_nothing_is_lost(hub):
    r = raw_peer(hub)
    s = raw_peer(hub)
    data = hashlib.sha256(b"seed").digest() * (16 * 1024 * 1024 // 32)
    done = threading.Event()

    def send_all():
        s.sendall(data)
        done.set()

    t = threading.Thread(target=send_all, daemon=True)
    t.start()
    time.sleep(2.0)
    assert not done.is_set()  # the stalled receiver holds the sender
    got = recv_exact(r, len(data), timeout=120)
    assert len(got) == len(data) and got == data
    t.join(10)
    s.close()
    r.close()


def churn_once(port, kind, rng):
    try:
        if kind == "raw":
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(b"x" * rng.randrange(1, 3000))
            s.close()
        elif kind == "raw-vanish":
            socket.create_connection(("127.0.0.1", port)).close()
        elif kind == "tls":
            t = tls_context().wrap_socket(socket.create_connection(("127.0.0.1", port)),
                                          server_hostname="localhost")
            t.sendall(b"y" * rng.randrange(1, 3000))
            t.close()
        elif kind == "tls-mid-handshake":
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")
            s.close()
        elif kind == "ws-mid-frame":
            s = ws_handshake(port)
            s.sendall(masked(0x2, b"z" * 500)[:rng.randrange(1, 400)])
            s.close()
        elif kind == "wss":
            t = tls_context().wrap_socket(socket.create_connection(("127.0.0.1", port)),
                                          server_hostname="localhost")
            t.sendall(b"GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
            t.recv(200)
            t.sendall(masked(0x1, b"hello")[:rng.randrange(1, 11)])
            t.close()
    except (OSError, ssl.SSLError):
        pass


def test_churn_leaves_the_hub_alive_and_leak_free(hub):
    fds, threads = hub.fds(), hub.threads()
    kinds = ["raw", "raw-vanish", "tls", "tls-mid-handshake", "ws-mid-frame", "wss"]
    jobs = [(kinds[i % len(kinds)], random.Random(i)) for i in range(500)]

    def worker(batch):
        for kind, r in batch:
            churn_once(hub.port, kind, r)

    workers = [threading.Thread(target=worker, args=(jobs[i::8],)) for i in range(8)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(300)
    hub.settle(timeout=60)
    assert hub.proc.poll() is None
    # A connection's descriptor may close just after its fin line: a leak is
    # one that stays.
    deadline = time.monotonic() + 10
    while (hub.fds(), hub.threads()) != (fds, threads) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert hub.fds() == fds
    assert hub.threads() == threads
    # and it still relays
    a = raw_peer(hub)
    b = socket.create_connection(("127.0.0.1", hub.port))
    b.sendall(b"alive")
    assert recv_exact(a, 5) == b"alive"
    a.close()
    b.close()
