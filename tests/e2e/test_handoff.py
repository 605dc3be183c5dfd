"""The hand-off between senders and receivers under load: packets gathered
while a receiver's writer is busy, sent by the sender's own thread when it is
idle, or left half-sent for the writer; none lost, repeated or reordered."""
import asyncio
import hashlib
import random
import socket
import ssl
import struct
import threading
import time

import websockets

from hub import raw_peer
from test_relay import masked, recv_exact, tls_context, ws_handshake


def synced(hub, receiver):
    """A WebSocket sender whose packets the receiver already gets."""
    s = ws_handshake(hub.port)
    receiver.settimeout(0.2)
    while True:
        s.sendall(masked(0x2, b"s"))
        try:
            if receiver.recv(1):
                break
        except TimeoutError:
            pass
    try:
        while receiver.recv(4096):
            pass
    except TimeoutError:
        pass
    return s


def test_packets_before_a_closing_frame_still_go_out(hub):
    r = raw_peer(hub)
    s = synced(hub, r)
    s.sendall(masked(0x2, b"last words") + masked(0x8, b"\x03\xe8"))
    assert recv_exact(r, 10) == b"last words"
    assert recv_exact(s, 4) == b"\x88\x02\x03\xe8"
    s.close()
    r.close()


async def _many_senders_one_receiver(hub, senders, count):
    url = "ws://127.0.0.1:%d/" % hub.port
    # Each labelled before the next comes, so that no SYN line cuts into an
    # open one and takes its label: once labelled, a client relays.
    rx = await websockets.connect(url, max_size=None, ping_interval=None)
    await asyncio.to_thread(hub.label_of, rx.local_address[1])
    txs = []
    for _ in range(senders):  # the senders receive one another and must keep reading
        txs.append(await websockets.connect(url, max_size=None, max_queue=None,
                                            ping_interval=None))
        await asyncio.to_thread(hub.label_of, txs[-1].local_address[1])

    async def send(i, tx):
        for n in range(count):
            await tx.send(struct.pack(">HI", i, n) + bytes(n % 200))

    seen = [0] * senders
    done = asyncio.gather(*(send(i, tx) for i, tx in enumerate(txs)))
    while sum(seen) < senders * count:
        m = await asyncio.wait_for(rx.recv(), 20)
        m = m.encode() if isinstance(m, str) else m  # text while it is valid UTF-8
        i, n = struct.unpack(">HI", m[:6])
        assert n == seen[i], "sender %d: got %d, expected %d" % (i, n, seen[i])
        assert m[6:] == bytes(n % 200)
        seen[i] += 1
    await done
    for c in txs + [rx]:
        await c.close()


def test_many_senders_reach_one_receiver_whole_and_in_order(hub):
    asyncio.run(_many_senders_one_receiver(hub, 4, 3000))


def test_receiver_that_reads_in_fits_gets_every_byte(hub):
    """A TLS receiver that pauses now and then: its records go out partly
    from the sender's thread and partly from its writer."""
    raw = socket.create_connection(("127.0.0.1", hub.port))
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
    r = tls_context().wrap_socket(raw, server_hostname="localhost")
    hub.label_of(r.getsockname()[1])
    s = synced(hub, r)
    data = hashlib.sha256(b"fits").digest() * (4 * 1024 * 1024 // 32)
    # One frame per packet length: a RAW or TLS receiver gets the payloads.
    chunk = 4000
    t = threading.Thread(target=lambda: [s.sendall(masked(0x2, data[i:i + chunk]))
                                         for i in range(0, len(data), chunk)], daemon=True)
    t.start()
    got = bytearray()
    r.settimeout(20)
    while len(got) < len(data):
        if len(got) // 65536 % 8 == 0:
            time.sleep(0.01)
        got.extend(r.recv(65536))
    assert bytes(got) == data
    t.join(10)
    s.close()
    r.close()


def test_receivers_that_come_and_go_never_stall_a_sender(hub):
    """A sender held for room in a receiver's half goes on when that
    receiver's connection ends, however the end meets the writer."""
    r = raw_peer(hub)
    s = synced(hub, r)
    stop = threading.Event()

    def flood():
        s.settimeout(10)  # a stalled relay fails the test instead of hanging it
        n = 0
        while not stop.is_set():
            try:
                s.sendall(masked(0x2, struct.pack(">I", n) * 256))
            except OSError:
                return
            n += 1

    def churn():
        while not stop.is_set():
            c = socket.socket()
            c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # fills at once
            c.connect(("127.0.0.1", hub.port))
            time.sleep(0.6 + random.random() * 0.4)  # admitted after the opening's wait
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            c.close()

    threads = [threading.Thread(target=flood)] + [threading.Thread(target=churn) for _ in range(4)]
    for t in threads:
        t.start()
    try:
        r.settimeout(10)
        expected, got, deadline = 0, b"", time.monotonic() + 15
        while time.monotonic() < deadline:
            got += r.recv(65536)  # a stalled sender times this out
            while len(got) >= 1024:
                assert got[:1024] == struct.pack(">I", expected) * 256
                got, expected = got[1024:], expected + 1
        assert expected > 100
    finally:
        stop.set()
        for t in threads:
            t.join()
        s.close()
        r.close()
