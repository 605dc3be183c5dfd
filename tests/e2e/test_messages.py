"""Messages longer than the packet length: relayed in pieces as they arrive,
whole at every receiver kind, never interleaved at a WebSocket receiver, cut
cleanly when their sender cannot finish them, bounded by RELAYHUB_MAX_MESSAGE."""
import asyncio
import os
import random
import socket
import struct

import pytest
import websockets

from hub import Hub, label_pattern
from conftest import write_cert
from test_relay import Peer, masked, run, tls_context, ws_handshake

MIB = 1 << 20


def payloads():
    rng = random.Random(26)
    binary = rng.randbytes(MIB)
    # Multi-byte characters of every length, so that pieces end inside them.
    text = "".join(rng.choice("aé✓жизнь𝄞€") for _ in range(50000))
    return binary, text


BINARY, TEXT = payloads()
assert len(TEXT.encode()) > 100 * 1024


class Draft76:
    """A draft-76 client on a plain socket: text frames 0x00 ... 0xFF, binary
    frames 0x80, the length in 7-bit groups, the bytes."""

    def __init__(self, hub):
        self.s = socket.create_connection(("127.0.0.1", hub.port))
        self.s.sendall(
            b"GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nUpgrade: WebSocket\r\n"
            b"Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nOrigin: http://example.com\r\n\r\n^n:ds[4U")
        reply = b""
        while b"\r\n\r\n" not in reply:
            reply += self.s.recv(1)
        self.buf = b""
        self._need(16)
        self.buf = self.buf[16:]
        assert hub.label_of(self.s.getsockname()[1]) == "WS"

    def _need(self, n):
        while len(self.buf) < n:
            chunk = self.s.recv(1 << 20)
            if not chunk:
                raise EOFError
            self.buf += chunk

    def message(self):
        """(is_text, bytes) of the next frame."""
        self._need(1)
        if self.buf[0] == 0x00:
            while b"\xff" not in self.buf:
                before = len(self.buf)
                self._need(before + 1)
            end = self.buf.index(b"\xff")
            data, self.buf = self.buf[1:end], self.buf[end + 1:]
            return True, data
        assert self.buf[0] == 0x80
        length, i = 0, 1
        while True:
            self._need(i + 1)
            b = self.buf[i]
            length = length << 7 | (b & 0x7F)
            i += 1
            if not b & 0x80:
                break
        self._need(i + length)
        data, self.buf = self.buf[i:i + length], self.buf[i + length:]
        return False, data


async def ws_peer(hub, scheme="ws", **kw):
    ws = await websockets.connect(f"{scheme}://127.0.0.1:{hub.port}/",
                                  ssl=tls_context() if scheme == "wss" else None,
                                  max_size=None, ping_interval=None, **kw)
    assert await asyncio.to_thread(hub.label_of, ws.local_address[1]) in ("WS", "WSS")
    return ws


@pytest.fixture(scope="module")
def long_hub(tmp_path_factory):
    """A relay with the longest packet length: a TLS receiver's batches are
    then large enough for its own writer to encrypt them."""
    d = tmp_path_factory.mktemp("long")
    write_cert(d / "relay.pem")
    h = Hub(str(d), "-L", "65507")
    yield h
    h.stop()


@pytest.mark.parametrize("length", ["default", "65507"])
@pytest.mark.parametrize("kind", ["binary", "text"])
def test_a_long_message_reaches_every_receiver_kind_whole(request, kind, length):
    hub = request.getfixturevalue("hub" if length == "default" else "long_hub")
    hub.settle()  # the fixture named here escapes the autouse wait for the last test's ends
    message = BINARY if kind == "binary" else TEXT
    data = message if kind == "binary" else message.encode()

    async def scenario():
        ws = await Peer.open(hub, "WS")
        wss = await Peer.open(hub, "WSS")
        raw = await Peer.open(hub, "RAW")
        tls = await Peer.open(hub, "TLS")
        d76 = await asyncio.to_thread(Draft76, hub)
        sender = await ws_peer(hub)
        # Every receiver reads at once: one that did not would hold the rest.
        got = await asyncio.gather(sender.send(message), ws.ws.recv(), wss.ws.recv(),
                                   raw.receive(len(data), timeout=30),
                                   tls.receive(len(data), timeout=30),
                                   asyncio.to_thread(d76.message))
        for m in got[1:3]:
            assert type(m) is type(message) and m == message
        assert got[3:5] == [data, data]
        assert got[5] == (kind == "text", data)
        # The sender is still there, and so is everyone else.
        await asyncio.wait_for(await sender.ping(), 5)
        await sender.send("after")
        assert await asyncio.wait_for(ws.ws.recv(), 5) == "after"
        await sender.close()
        for p in (ws, wss, raw, tls):
            await p.close()
        d76.s.close()

    run(scenario())


def test_a_message_its_sender_fragmented_arrives_as_one(hub):
    """Small fragments, a ping between them and a character split across two."""
    async def scenario():
        r = await Peer.open(hub, "WS")
        s = ws_handshake(hub.port)
        hub.label_of(s.getsockname()[1])
        s.sendall(masked(1, "ab\u00e9".encode()[:-1], fin=False) + masked(9, b"hi") +
                  masked(0, "\u00e9".encode()[-1:] + b"cd", fin=False) +
                  masked(0, b"", fin=True))
        assert await asyncio.wait_for(r.ws.recv(), 5) == "ab\u00e9cd"
        s.close()
        await r.close()

    run(scenario())


def test_two_senders_never_interleave_at_a_receiver(hub):
    """websockets fails the connection on any interleaved frame."""
    rng = random.Random(3)
    a = [rng.randbytes(300 * 1024) for _ in range(3)]
    b = [rng.randbytes(300 * 1024) for _ in range(3)]

    async def scenario():
        r = await ws_peer(hub)
        raw = await Peer.open(hub, "RAW")
        sa, sb = await ws_peer(hub), await ws_peer(hub)

        async def send(ws, messages):
            for m in messages:
                await ws.send(m)

        async def receive():
            return [await r.recv() for _ in range(6)]

        # Everyone reads at once: a receiver that did not would hold the senders.
        total = sum(map(len, a + b))
        _, _, got, bytes_in = await asyncio.wait_for(
            asyncio.gather(send(sa, a), send(sb, b), receive(), raw.receive(total, timeout=60)),
            60)
        assert [m for m in got if m in a] == a
        assert [m for m in got if m in b] == b
        # A RAW receiver gets every byte of both, whatever their order.
        assert len(bytes_in) == total
        for ws in (r, sa, sb):
            await ws.close()
        await raw.close()

    run(scenario())


def test_over_the_limit_gets_1009_and_reaches_no_one(tmp_path):
    env = dict(os.environ, RELAYHUB_MAX_MESSAGE="100000")
    h = Hub(str(tmp_path), env=env)
    try:
        async def scenario():
            r = await ws_peer(h)
            raw = await Peer.open(h, "RAW")
            raw_in = asyncio.ensure_future(raw.receive(160000, timeout=30))
            # Announced in one frame: refused from its header.
            s = await ws_peer(h)
            port = s.local_address[1]
            await s.send(b"x" * 100001)
            await asyncio.wait_for(s.wait_closed(), 5)
            assert s.close_code == 1009
            await asyncio.to_thread(h.wait_ended, port)
            # Grown past it in fragments: cut, its receivers see it end.
            s = await ws_peer(h)
            port = s.local_address[1]
            try:
                await s.send([b"y" * 60000, b"y" * 60000])
            except websockets.ConnectionClosed:
                pass
            await asyncio.wait_for(s.wait_closed(), 5)
            assert s.close_code == 1009
            got = await asyncio.wait_for(r.recv(), 5)
            assert got == b"y" * 60000  # what came before the cut, ended cleanly
            await asyncio.to_thread(h.wait_ended, port)
            # None of the refused frame; the limit itself passes.
            s = await ws_peer(h)
            await s.send(b"z" * 100000)
            assert await asyncio.wait_for(r.recv(), 5) == b"z" * 100000
            assert await raw_in == b"y" * 60000 + b"z" * 100000
            await s.close()
            await r.close()
            await raw.close()

        run(scenario())
    finally:
        h.stop()


@pytest.mark.parametrize("value", ["1023", "1073741825", "64M", "-5", "0x100000", " 2048"])
def test_malformed_limit_stops_the_start(tmp_path, value):
    env = dict(os.environ, RELAYHUB_MAX_MESSAGE=value)
    h = Hub(str(tmp_path), env=env, ready=None)
    try:
        h.wait_for("RELAYHUB_MAX_MESSAGE")
        assert h.proc.wait(10) == 2
        assert "waiting for client connection" not in h.text
    finally:
        h.stop()


def half_message(hub, size=MIB, sent=200 * 1024):
    """A raw WebSocket sender that announces `size` bytes and sends `sent` of them."""
    s = ws_handshake(hub.port)
    hub.label_of(s.getsockname()[1])
    frame = masked(2, bytes(size))
    s.sendall(frame[:14 + sent])
    return s


def test_a_sender_that_vanishes_mid_message_ends_it_cleanly(hub):
    async def scenario():
        r = await ws_peer(hub)
        d76 = await asyncio.to_thread(Draft76, hub)
        raw = await Peer.open(hub, "RAW")
        d76_read = asyncio.ensure_future(asyncio.to_thread(d76.message))
        s = half_message(hub)
        # Every receiver got the start before the sender goes.
        await raw.receive(100 * 1024, timeout=10)
        ends = [s.getsockname()[1], d76.s.getsockname()[1]]
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()  # a reset
        got = await asyncio.wait_for(r.recv(), 10)
        assert got == bytes(len(got)) and 100 * 1024 <= len(got) <= 200 * 1024
        # The draft-76 receiver was inside a frame whose length it was told:
        # it cannot be ended, so that receiver goes.
        with pytest.raises((EOFError, ConnectionError)):
            await asyncio.wait_for(d76_read, 10)
        d76.s.close()
        for port in ends:
            await asyncio.to_thread(hub.wait_ended, port)
        # The WebSocket receiver is still there and takes the next message.
        t = await ws_peer(hub)
        await t.send("next")
        assert await asyncio.wait_for(r.recv(), 5) == "next"
        for ws in (r, t):
            await ws.close()
        await raw.close()

    run(scenario())


@pytest.mark.parametrize("pings", [False, True], ids=["silent", "pinging"])
def test_a_stalled_message_is_cut_and_lets_the_others_through(hub, pings):
    """No byte of the message for 10 s, whether the sender is silent or
    only sends pings meanwhile."""
    async def keep_pinging(s):
        while pings:
            try:
                s.sendall(masked(9, b"still here"))
            except OSError:
                return
            await asyncio.sleep(1)

    async def scenario():
        r = await ws_peer(hub)
        start = len(hub.text)
        if pings:
            # A first fragment whole, then only pings between the frames.
            s = ws_handshake(hub.port)
            hub.label_of(s.getsockname()[1])
            s.sendall(masked(2, bytes(10 * 1024), fin=False))
        else:
            s = half_message(hub, sent=10 * 1024)
        pinger = asyncio.ensure_future(keep_pinging(s))
        other = await ws_peer(hub)
        await other.send("waits for the stalled message")
        # Nothing passes while the message is open ...
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(r.recv(), 3)
        # ... until, after 10 s without a byte of it, it is cut.
        got = await asyncio.wait_for(r.recv(), 20)
        assert got == bytes(len(got))
        assert await asyncio.wait_for(r.recv(), 5) == "waits for the stalled message"
        pinger.cancel()
        reply = b""
        while b"\x88\x02\x03\xf0" not in reply:  # 1008, behind the pongs
            chunk = s.recv(4096)
            assert chunk, reply
            reply += chunk
        await asyncio.to_thread(hub.wait_for, "no byte of a message for 10 s: disconnected",
                                start=start)
        s.close()
        await other.close()
        await r.close()

    run(scenario())


def test_a_receiver_cut_by_the_slow_receiver_limit_leaves_the_others_whole(tmp_path):
    env = dict(os.environ, RELAYHUB_SLOW_RECEIVER_MS="1000")
    h = Hub(str(tmp_path), env=env)
    try:
        async def scenario():
            fast = await ws_peer(h)
            slow = socket.socket()
            slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            slow.connect(("127.0.0.1", h.port))
            slow.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                         b"Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                         b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
            h.label_of(slow.getsockname()[1])
            sender = await ws_peer(h)
            await sender.send(BINARY * 4)
            assert await asyncio.wait_for(fast.recv(), 30) == BINARY * 4
            await asyncio.to_thread(h.wait_for, "slow receiver held a sender")
            await asyncio.wait_for(await sender.ping(), 5)
            slow.close()
            for ws in (fast, sender):
                await ws.close()

        run(scenario())
    finally:
        h.stop()
