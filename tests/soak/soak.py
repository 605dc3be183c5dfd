#!/usr/bin/python3
"""Hostile soak of a running relayhub binary.

Well-behaved clients of the four kinds (RAW, TLS, WS, WSS) hold their slots
for the whole run and send checked records all-to-all, while churn clients
come and go and hostile clients throw bad bytes, bad frames and bad manners
at the relay. At the end every well-behaved client must have received every
record of every other one, in order, once, intact; the relay must be alive,
back at its baseline of descriptors, threads and resident memory, and every
failure line it printed must be one that the hostile input explains.

Records are the only data that is checked. Whatever a hostile or churn client
sends is relayed too (to a plain receiver random bytes are data), so the
receivers scan their stream for records and skip everything else. A record
is never cut by foreign bytes: each relayed packet reaches a receiver whole,
WebSocket senders send one record per frame, and plain and TLS senders send
their next record only once every receiver holds the last one, so the relay
always reads a record of theirs in one piece.

Beside it, for the same time, a second relay runs with RELAYHUB_PER_ADDRESS=4:
an attacker on 127.0.0.2 keeps 40 idle connections open and reopens each one
the relay closes, while one well-behaved client of each kind on 127.0.0.1
sends checked records in the same way. The attacker must never hold more than
its 4 slots, the well-behaved clients must all be admitted and lose nothing,
and the relay's only failure lines must be its refusal lines, whose counts
add up to the refusals the attacker saw. Beside the idle connections, the
attacker drips WebSocket requests and TLS ClientHellos a byte every 0.3 s
from 127.0.0.2, 127.0.0.3 and 127.0.0.4, as many as each address may hold:
each must be closed at the admission deadline without a byte relayed, and
every well-behaved client must be admitted within that deadline (and the
time a refused SYN takes to come again) all the same.

Usage: soak.py --relayhub PATH [--seconds 120] [--dir DIR] [--keep-log FILE]
DIR must hold relay.pem (certificate and key); the relays run in it. FILE
receives the first relay's console, FILE.guarded the second's.
"""
import argparse
import asyncio
import collections
import os
import random
import re
import signal
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import zlib

import websockets

SLOTS = 32
WELL_BEHAVED = {"RAW": 5, "TLS": 5, "WS": 5, "WSS": 5}  # 20 slots
HOSTILE_WORKERS = 6  # with churn and the over-subscription burst: the other 12 slots
CHURN_WORKERS = 3
MAGIC = b"\x02RHSOAK:"
HEADER = len(MAGIC) + 2 + 8 + 4  # magic, sender, sequence, payload length
TRAILER = 8 + 1  # crc32 in hex, end byte
RSS_SLACK = 1 << 20

# The second relay: its address limit, the attacker's connections, its slots.
PER_ADDRESS = 4
ATTACK_CONNECTIONS = 40
ATTACKER = "127.0.0.2"
GUARDED_SLOTS = 12  # free slots stay, so that the limit, not the count, refuses
GUARDED_WELL_BEHAVED = {"RAW": 1, "TLS": 1, "WS": 1, "WSS": 1}
REOPEN_PAUSE = 0.2  # bounds the attacker's rate at about 180 connections a second
DRIPPERS = ("127.0.0.2", "127.0.0.3", "127.0.0.4")
DRIP_EVERY = 0.3
ADMIT_S = 5.0  # the relay's default admission deadline
SYN_AGAIN_S = 3.0  # a connection the full accept queue dropped comes again after 1 s, then 2 s

# Failure lines the hostile input explains, with the reason.
EXPLAINED = [
    (re.compile(r"!! recv\(\d+\)  TLS error [15]$"),
     "TLS records of random bytes after a handshake"),
    (re.compile(r"!! recv\(\d+\)  TLS error -1$"),
     "a TLS client gone while the relay sent to it (the writer closed the channel)"),
]


def record(sender, seq):
    payload = bytes(random.choice(b"abcdefghijklmnopqrstuvwxyz0123456789")
                    for _ in range(random.randint(8, 200)))
    head = MAGIC + b"%02d%08d%04d" % (sender, seq, len(payload))
    return head + payload + b"%08x" % zlib.crc32(head + payload) + b"\x03"


class Stream:
    """Finds records in one receiver's byte stream and skips foreign bytes."""

    def __init__(self):
        self.buf = bytearray()
        self.foreign = 0

    def feed(self, data):
        self.buf += data
        found = []
        while True:
            at = self.buf.find(MAGIC)
            if at < 0:
                keep = len(MAGIC) - 1
                self.foreign += max(0, len(self.buf) - keep)
                del self.buf[:max(0, len(self.buf) - keep)]
                return found
            self.foreign += at
            del self.buf[:at]
            if len(self.buf) < HEADER:
                return found
            head = bytes(self.buf[:HEADER])
            fields = head[len(MAGIC):]
            if not fields.isdigit():
                found.append(("corrupt", "bad header %r" % head))
                del self.buf[:len(MAGIC)]
                continue
            sender, seq, size = int(fields[:2]), int(fields[2:10]), int(fields[10:14])
            total = HEADER + size + TRAILER
            if len(self.buf) < total:
                return found
            body = bytes(self.buf[:HEADER + size])
            crc = bytes(self.buf[HEADER + size:HEADER + size + 8])
            end = self.buf[total - 1]
            del self.buf[:total]
            if crc != b"%08x" % zlib.crc32(body) or end != 3:
                found.append(("corrupt", "sender %d seq %d fails its checksum" % (sender, seq)))
            else:
                found.append((sender, seq))


class Soak:
    def __init__(self, args, slots=SLOTS, well_behaved=None, env=None):
        self.args = args
        self.slots = slots
        self.well_behaved = well_behaved or WELL_BEHAVED
        self.env = env
        self.port = None
        self.proc = None
        self.out = bytearray()
        self.out_lock = threading.Lock()
        self.stopping = False
        self.errors = []
        self.clients = []
        self.tried = collections.Counter()
        self.outcome = collections.Counter()
        self.churned = 0
        self.admission_times = []  # connect to label, of each well-behaved client
        self.relayed = 0
        self.client_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        self.client_ctx.check_hostname = False
        self.client_ctx.verify_mode = ssl.CERT_NONE

    # ---- the relay process ------------------------------------------------

    def start_relay(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        binary = os.path.abspath(self.args.relayhub)
        env = None
        if self.env is not None:
            env = dict(os.environ)
            env.update(self.env)
        self.proc = subprocess.Popen([binary, "-p", str(self.port), "-c", str(self.slots)],
                                     cwd=self.args.dir, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        threading.Thread(target=self._pump, daemon=True).start()
        deadline = time.monotonic() + 20
        while b":: waiting for client connection..." not in self.text_bytes():
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.proc.kill()
                sys.exit("!! relayhub did not start:\n" + self.text())
            time.sleep(0.05)
        if b"RAW TLS WS WSS" not in self.text_bytes():
            self.proc.kill()
            sys.exit("!! relayhub did not load relay.pem:\n" + self.text())

    def _pump(self):
        while True:
            chunk = self.proc.stdout.read1(65536)
            if not chunk:
                return
            with self.out_lock:
                self.out += chunk

    def text_bytes(self):
        with self.out_lock:
            return bytes(self.out)

    def text(self):
        return self.text_bytes().decode("utf-8", "replace")

    def usage(self):
        """Descriptors, threads and resident bytes of the relay; zeros once it ended."""
        if self.proc.poll() is not None:
            return 0, 0, 0
        pid = self.proc.pid
        fds = len(os.listdir("/proc/%d/fd" % pid))
        threads = len(os.listdir("/proc/%d/task" % pid))
        with open("/proc/%d/status" % pid) as f:
            rss = int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1)) * 1024
        return fds, threads, rss

    def descriptors(self):
        """What the relay's descriptors are, for a report on them."""
        fd = "/proc/%d/fd" % self.proc.pid
        try:
            return " ".join("%s=%s" % (n, os.readlink(os.path.join(fd, n)))
                            for n in sorted(os.listdir(fd), key=int))
        except OSError as e:
            return str(e)

    def open_connections(self):
        t = self.text_bytes()
        return t.count(b"SYN from") - t.count(b".fin  active")

    async def settle(self, timeout=60):
        """Waits until every connection the relay took has ended."""
        deadline = time.monotonic() + timeout
        while self.open_connections() > 0:
            if time.monotonic() > deadline:
                self.errors.append("%d connections never ended" % self.open_connections())
                return
            await asyncio.sleep(0.1)

    async def label(self, client_port, timeout=20):
        """Waits for the relay's kind label of the connection from client_port."""
        rx = re.compile(rb"SYN from 127\.0\.0\.1:%d  :: server_\d\d\.working  active \d\d/\d\d  "
                        rb"(RAW|TLS|WSS|WS)\n" % client_port)
        deadline = time.monotonic() + timeout
        while not rx.search(self.text_bytes()):
            if time.monotonic() > deadline:
                raise RuntimeError("no label for the connection from port %d" % client_port)
            await asyncio.sleep(0.02)

    # ---- connections of the four kinds -------------------------------------

    async def connect(self, kind, timeout=30):
        """Opens a connection of a kind; returns (send, recv, close, local port).
        recv returns bytes, or b"" at the end."""
        secure = kind in ("TLS", "WSS")
        ctx = self.client_ctx if secure else None
        if kind in ("RAW", "TLS"):
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", self.port, ssl=ctx), timeout)

            async def send(data):
                writer.write(data)
                await writer.drain()

            async def recv():
                return await reader.read(65536)

            async def close():
                writer.close()
                try:
                    await asyncio.wait_for(writer.wait_closed(), 5)
                except (OSError, asyncio.TimeoutError, ssl.SSLError):
                    pass

            return send, recv, close, writer.get_extra_info("sockname")[1]
        uri = "%s://127.0.0.1:%d/" % ("wss" if secure else "ws", self.port)
        ws = await websockets.connect(uri, ssl=ctx, compression=None, ping_interval=None,
                                      max_size=None, open_timeout=timeout, close_timeout=5)

        async def recv():
            try:
                m = await ws.recv()
            except websockets.ConnectionClosed:
                return b""
            return m.encode() if isinstance(m, str) else m

        async def close():
            await ws.close()

        return ws.send, recv, close, ws.local_address[1]

    # ---- well-behaved clients ----------------------------------------------

    async def open_well_behaved(self):
        """Connects the well-behaved clients one by one, each once the relay
        has labelled the one before, so that every label is printed."""
        kinds = [k for k, n in self.well_behaved.items() for _ in range(n)]
        for i, kind in enumerate(kinds):
            started = time.monotonic()
            send, recv, close, port = await self.connect(kind)
            if kind in ("RAW", "TLS"):
                # Foreign bytes for the others; they make the kind known at once.
                await send(b"hello from %d\n" % i)
            try:
                await self.label(port)
            except RuntimeError:
                await close()
                raise
            self.admission_times.append(time.monotonic() - started)
            self.clients.append({"id": i, "kind": kind, "send": send, "recv": recv,
                                 "close": close, "stream": Stream(), "next": {}, "sent": 0,
                                 "got": 0, "acks": None, "acked": None})

    async def receive(self, c):
        ids = {o["id"] for o in self.clients}
        while True:
            try:
                data = await c["recv"]()
            except (OSError, ssl.SSLError, asyncio.IncompleteReadError) as e:
                data = b""
                if not self.stopping:
                    self.errors.append("client %d (%s) lost: %r" % (c["id"], c["kind"], e))
            if not data:
                if not self.stopping:
                    self.errors.append("client %d (%s) was closed by the relay"
                                       % (c["id"], c["kind"]))
                return
            for sender, seq in c["stream"].feed(data):
                if sender == "corrupt":
                    self.errors.append("client %d got a corrupt record: %s" % (c["id"], seq))
                    continue
                if sender not in ids:
                    self.errors.append("client %d got a record of unknown sender %d"
                                       % (c["id"], sender))
                    continue
                if sender == c["id"]:
                    self.errors.append("client %d got its own record" % c["id"])
                    continue
                due = c["next"].get(sender, 0)
                if seq != due:
                    self.errors.append("client %d got record %d of client %d where %d was due"
                                       % (c["id"], seq, sender, due))
                c["next"][sender] = seq + 1
                c["got"] += 1
                s = self.clients[sender]
                if s["acks"] is not None and seq == s["sent"] - 1:
                    s["acks"] -= 1
                    if s["acks"] == 0:
                        s["acked"].set()

    async def transmit(self, c):
        """Sends records until the end; a plain or TLS sender waits until
        every other well-behaved client holds its last record."""
        stream_kind = c["kind"] in ("RAW", "TLS")
        while not self.stopping:
            await asyncio.sleep(random.uniform(0.05, 0.15))
            if stream_kind:
                c["acks"] = len(self.clients) - 1
                c["acked"] = asyncio.Event()
            rec = record(c["id"], c["sent"])
            c["sent"] += 1
            try:
                await c["send"](rec if stream_kind else rec.decode())
            except (OSError, ssl.SSLError, websockets.ConnectionClosed) as e:
                self.errors.append("client %d (%s) cannot send: %r" % (c["id"], c["kind"], e))
                return
            if stream_kind:
                try:
                    await asyncio.wait_for(c["acked"].wait(), 30)
                except asyncio.TimeoutError:
                    self.errors.append("record %d of client %d not delivered within 30 s"
                                       % (c["sent"] - 1, c["id"]))
                    return

    # ---- churn ----------------------------------------------------------------

    async def churn(self):
        while not self.stopping:
            kind = random.choice(["RAW", "TLS", "WS", "WSS"])
            try:
                send, recv, close, _ = await self.connect(kind)
                for _ in range(random.randint(1, 3)):
                    await send("churn %s says hello" % kind if kind in ("WS", "WSS")
                               else b"churn says hello\n")
                end = time.monotonic() + random.uniform(0.2, 1.0)
                while time.monotonic() < end:
                    try:
                        if not await asyncio.wait_for(recv(), end - time.monotonic()):
                            break
                    except asyncio.TimeoutError:
                        break
                await close()
                self.churned += 1
            except Exception as e:  # a churn client that fails is counted, not fatal
                self.outcome["churn failed: " + type(e).__name__] += 1
                await asyncio.sleep(0.2)

    # ---- hostile clients --------------------------------------------------------

    async def raw_open(self):
        reader, writer = await asyncio.open_connection("127.0.0.1", self.port)
        drain = asyncio.ensure_future(self._drain(reader))
        return reader, writer, drain

    @staticmethod
    async def _drain(reader):
        try:
            while await reader.read(65536):
                pass
        except (OSError, asyncio.IncompleteReadError):
            pass

    @staticmethod
    async def hold(drain, seconds):
        """Keeps reading for a while; True when the relay ended the connection."""
        try:
            await asyncio.wait_for(asyncio.shield(drain), seconds)
            return True
        except asyncio.TimeoutError:
            return False

    @staticmethod
    def reset(writer):
        sock = writer.get_extra_info("socket")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        writer.transport.abort()

    @staticmethod
    def frame(opcode, payload, fin=True, length=None):
        """A masked client frame; length overrides the length field."""
        n = len(payload) if length is None else length
        head = bytes([(0x80 if fin else 0) | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 1 << 16:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        key = os.urandom(4)
        return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))

    async def ws_open(self):
        """A WebSocket connection opened by hand; None when refused."""
        reader, writer = await asyncio.open_connection("127.0.0.1", self.port)
        writer.write(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                     b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     b"Sec-WebSocket-Version: 13\r\n\r\n")
        await writer.drain()
        reply = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
        if not reply.startswith(b"HTTP/1.1 101"):
            writer.close()
            return None
        return reader, writer, asyncio.ensure_future(self._drain(reader))

    async def send_and_hold(self, conn, data, seconds):
        """Sends data on an open connection, keeps reading for a while, closes."""
        _, w, drain = conn
        w.write(data)
        await w.drain()
        await self.hold(drain, seconds)
        w.close()

    async def h_random_bytes(self):
        _, w, drain = await self.raw_open()
        for _ in range(random.randint(1, 4)):
            w.write(os.urandom(random.randint(1, 3000)))
            await w.drain()
            await asyncio.sleep(0.05)
        await self.hold(drain, 0.5)
        w.close()

    async def h_get_silence(self):
        await self.send_and_hold(await self.raw_open(), b"GET ", random.uniform(1, 4))

    async def h_big_header(self):
        await self.send_and_hold(await self.raw_open(),
                                 b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " +
                                 b"a" * 100_000 + b"\r\n\r\n", 2)

    async def h_ws_huge_length(self):
        c = await self.ws_open()
        if c is None:
            return
        n = random.choice([1 << 63, (1 << 64) - 1, (1 << 63) - 1])
        await self.send_and_hold(c, self.frame(2, b"x" * 64, length=n)[:14 + 64], 2)

    async def h_ws_bad_control(self):
        c = await self.ws_open()
        if c is None:
            return
        bad = random.choice([self.frame(9, b"p" * 10, fin=False),  # fragmented ping
                             self.frame(9, b"p" * 200),  # oversized ping
                             self.frame(8, b"\x03\xe8" + b"c" * 200),  # oversized close
                             self.frame(10, b"q" * 5, fin=False) + self.frame(0, b"q" * 5)])
        await self.send_and_hold(c, self.frame(1, b"before", fin=False) + bad, 2)

    async def h_ping_flood(self):
        c = await self.ws_open()
        if c is None:
            return
        _, w, drain = c
        try:
            for _ in range(20):
                w.write(b"".join(self.frame(9, b"ping") for _ in range(100)))
                await w.drain()
        except OSError:
            pass
        await self.hold(drain, 1)
        w.close()

    async def h_invalid_utf8(self):
        c = await self.ws_open()
        if c is None:
            return
        text = random.choice([b"\xc3\x28", b"\xed\xa0\x80", b"\xff\xfe\xfd",
                              b"ok then \xf0\x28\x8c\xbc", b"\xc0\xaf"])
        await self.send_and_hold(c, self.frame(1, text), 1)

    async def h_tls_random(self):
        if random.random() < 0.5:
            # A ClientHello's first bytes, then noise.
            await self.send_and_hold(await self.raw_open(), bytes([22, 3, 1, 0, 200, 1]) +
                                     os.urandom(random.randint(10, 2000)), 1)
        else:
            await asyncio.to_thread(self._tls_then_noise)

    def _tls_then_noise(self):
        """A complete TLS handshake, then records of random bytes on the wire."""
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        try:
            inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
            tls = self.client_ctx.wrap_bio(inc, out)
            while True:
                try:
                    tls.do_handshake()
                    break
                except ssl.SSLWantReadError:
                    sock.sendall(out.read())
                    data = sock.recv(65536)
                    if not data:
                        return
                    inc.write(data)
            sock.sendall(out.read())
            for _ in range(random.randint(1, 3)):
                body = os.urandom(random.randint(20, 500))
                sock.sendall(bytes([23, 3, 3]) + struct.pack(">H", len(body)) + body)
            end = time.monotonic() + 1
            while time.monotonic() < end and sock.recv(65536):
                pass
        except OSError:
            pass
        finally:
            sock.close()

    async def h_reset_mid_frame(self):
        if random.random() < 0.5:
            c = await self.ws_open()
            if c is None:
                return
            _, w, drain = c
            w.write(self.frame(2, os.urandom(1000))[:300])
        else:
            _, w, drain = await self.raw_open()
            w.write(bytes([22, 3, 1, 2, 0, 1]) + os.urandom(100))  # a cut ClientHello
        await w.drain()
        await asyncio.sleep(0.2)
        self.reset(w)
        drain.cancel()

    async def h_half_closed(self):
        if random.random() < 0.5:
            c = await self.ws_open()
            if c is None:
                return
            _, w, drain = c
            w.write(self.frame(1, b"leaving soon"))
        else:
            _, w, drain = await self.raw_open()
            w.write(b"half a conversation\n")
        await w.drain()
        w.write_eof()
        if not await self.hold(drain, 5):
            self.outcome["half-closed connection kept open"] += 1
        w.close()

    async def h_over_slots(self):
        """More connections at once than the relay has slots."""
        conns = []
        for _ in range(SLOTS + 8):
            try:
                conns.append(await asyncio.wait_for(self.raw_open(), 5))
            except (OSError, asyncio.TimeoutError):
                break
        await asyncio.sleep(2)
        for _, w, drain in conns:
            w.close()
            drain.cancel()

    async def hostile(self, kinds):
        while not self.stopping:
            name = random.choice(kinds)
            self.tried[name] += 1
            try:
                await asyncio.wait_for(getattr(self, "h_" + name)(), 20)
            except Exception as e:  # the relay may end a hostile client at any point
                self.outcome["%s: %s" % (name, type(e).__name__)] += 1
            await asyncio.sleep(random.uniform(0, 0.2))

    async def over_subscribe(self):
        while not self.stopping:
            for _ in range(40):
                await asyncio.sleep(0.5)
                if self.stopping:
                    return
            self.tried["over_slots"] += 1
            await self.h_over_slots()

    # ---- the run ----------------------------------------------------------------

    async def warm_up(self, cycles=8, steady=64 << 10):
        """Every slot serves a connection of each kind, all slots at once,
        cycle after cycle until the relay's resident memory stops growing:
        the baseline then holds what the relay keeps for good (each thread's
        TLS state and allocator pool among it). A connection may fail here:
        under load a client can miss the relay's admission time-out."""

        async def one(kind):
            try:
                conn = await self.connect(kind)
                await conn[0](b"warm\n" if kind in ("RAW", "TLS") else "warm")
                return conn
            except Exception:
                return None

        last = None
        for cycle in range(cycles):
            for kind in ("TLS", "WSS", "WS", "RAW"):
                conns = await asyncio.gather(*(one(kind) for _ in range(SLOTS)))
                await asyncio.sleep(0.5)
                for conn in conns:
                    if conn is not None:
                        try:
                            await conn[2]()
                        except Exception:
                            pass
                await self.settle()
            await asyncio.sleep(0.5)
            rss = self.usage()[2]
            if cycle >= 2 and rss - last < steady:
                break
            last = rss
        await asyncio.sleep(1)

    async def run(self, alongside=None):
        """alongside(stopped): a coroutine that runs while the noise goes on;
        stopped() tells it when the noise has stopped."""
        warm = time.monotonic()
        await self.warm_up()
        print(":: warm-up took %.0f s" % (time.monotonic() - warm), flush=True)
        before = self.usage()
        await self.open_well_behaved()
        await asyncio.sleep(1)  # every well-behaved slot is relaying
        receivers = [asyncio.ensure_future(self.receive(c)) for c in self.clients]
        senders = [asyncio.ensure_future(self.transmit(c)) for c in self.clients]
        names = [n[2:] for n in dir(self) if n.startswith("h_") and n != "h_over_slots"]
        noise = ([asyncio.ensure_future(self.hostile(names)) for _ in range(HOSTILE_WORKERS)] +
                 [asyncio.ensure_future(self.churn()) for _ in range(CHURN_WORKERS)] +
                 [asyncio.ensure_future(self.over_subscribe())])
        if alongside is not None:
            noise.append(asyncio.ensure_future(alongside(lambda: self.stopping)))
        started = time.monotonic()
        while time.monotonic() - started < self.args.seconds and self.proc.poll() is None:
            await asyncio.sleep(0.5)
        self.stopping = True
        seconds = time.monotonic() - started
        await asyncio.gather(*senders, *noise)
        await self.delivered()
        for c in self.clients:
            await c["close"]()
        await asyncio.gather(*receivers)
        await self.settle()
        after = await self.back_to(before)
        self.verify(before, after, seconds)

    async def delivered(self, timeout=30):
        """Waits until every client holds the last record of every other one."""
        deadline = time.monotonic() + timeout
        while True:
            short = [(r["id"], s["id"]) for r in self.clients for s in self.clients
                     if r is not s and r["next"].get(s["id"], 0) < s["sent"]]
            if not short or time.monotonic() > deadline:
                break
            await asyncio.sleep(0.1)
        for r, s in short:
            self.errors.append("client %d got %d of the %d records of client %d" % (
                r, self.clients[r]["next"].get(s, 0), self.clients[s]["sent"], s))

    async def back_to(self, before, timeout=15):
        """The relay's usage once it has settled (or the last seen)."""
        deadline = time.monotonic() + timeout
        while True:
            await asyncio.sleep(1)
            after = self.usage()
            ok = after[0] == before[0] and after[1] == before[1] and \
                after[2] <= before[2] + RSS_SLACK
            if ok or time.monotonic() > deadline:
                return after

    def failure_lines(self):
        """Each "!! " report the relay printed with its error line, if any."""
        lines = self.text().replace("\r", "\n").split("\n")
        reports = []
        for i, line in enumerate(lines):
            at = line.find("!! ")
            if at < 0:
                continue
            report = line[at:]
            for follow in lines[i + 1:i + 3]:
                if follow.startswith("   ^ERROR: "):
                    report += " | " + follow.strip()
                    break
            reports.append(report)
        return reports

    def verify(self, before, after, seconds):
        if self.proc.poll() is not None:
            self.errors.append("relayhub ended with code %s" % self.proc.returncode)
        if after[0] != before[0]:
            self.errors.append("descriptors: %d before, %d after: %s"
                               % (before[0], after[0], self.descriptors()))
        if after[1] != before[1]:
            self.errors.append("threads: %d before, %d after" % (before[1], after[1]))
        if after[2] > before[2] + RSS_SLACK:
            self.errors.append("resident memory grew by %d KiB" % ((after[2] - before[2]) // 1024))
        explained = collections.Counter()
        for report in self.failure_lines():
            reason = next((why for rx, why in EXPLAINED if rx.search(report)), None)
            if reason is None:
                self.errors.append("unexplained failure line: " + report)
            else:
                explained[reason] += 1
        self.relayed = sum(c["got"] for c in self.clients)
        print(":: soak ran %.0f s with %d well-behaved clients (%s)" % (
            seconds, len(self.clients),
            ", ".join("%d %s" % (n, k) for k, n in self.well_behaved.items())))
        print(":: records relayed to well-behaved clients: %d (sent %d)" % (
            self.relayed, sum(c["sent"] for c in self.clients)))
        print(":: foreign bytes skipped by them: %d" % sum(c["stream"].foreign
                                                          for c in self.clients))
        print(":: connections churned: %d" % self.churned)
        print(":: hostile clients tried: %d  (%s)" % (
            sum(self.tried.values()),
            ", ".join("%s %d" % kv for kv in sorted(self.tried.items()))))
        for what, n in sorted(self.outcome.items()):
            print("::   %s: %d" % (what, n))
        for reason, n in sorted(explained.items()):
            print(":: explained failure lines: %d  (%s)" % (n, reason))
        print(":: descriptors %d -> %d, threads %d -> %d, RSS %d KiB -> %d KiB" % (
            before[0], after[0], before[1], after[1], before[2] // 1024, after[2] // 1024))


class Guarded(Soak):
    """The second relay, under RELAYHUB_PER_ADDRESS, with its attacker."""

    # A dripping ClientHello that the soak's end cut short is a failed handshake.
    REFUSED = re.compile(r"^!! refused (\d+) connections? in 1 s: (per-address limit %d|not "
                         r"admitted in time|failed TLS handshake) \(latest (%s)\)$"
                         % (PER_ADDRESS, "|".join(re.escape(a) for a in DRIPPERS)))

    def __init__(self, args):
        super().__init__(args, slots=GUARDED_SLOTS, well_behaved=GUARDED_WELL_BEHAVED,
                         env={"RELAYHUB_PER_ADDRESS": str(PER_ADDRESS)})
        self.opened = 0
        self.refused = 0
        self.held = 0
        self.dripped = 0
        self.drips_closed = 0
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        hello = self.client_ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
        try:
            hello.do_handshake()
        except ssl.SSLWantReadError:
            pass
        self.client_hello = outgoing.read()

    def attacker_slots(self):
        return self.text_bytes().count(b"SYN from %s:" % ATTACKER.encode())

    async def attack(self):
        """One of the attacker's connections: idle, reopened whenever the relay
        closes it. One that is admitted reads what the others send, as any
        client that holds a slot may."""
        while not self.stopping:
            try:
                reader, writer = await asyncio.wait_for(asyncio.open_connection(
                    "127.0.0.1", self.port, local_addr=(ATTACKER, 0)), 10)
            except (OSError, asyncio.TimeoutError) as e:
                self.outcome["attacker cannot connect: " + type(e).__name__] += 1
                await asyncio.sleep(REOPEN_PAUSE)
                continue
            self.opened += 1
            closed = False
            try:
                while not self.stopping:
                    try:
                        if not await asyncio.wait_for(reader.read(65536), 0.5):
                            closed = True
                            break
                    except asyncio.TimeoutError:
                        pass
            except OSError:
                closed = True
            writer.close()
            if closed:
                self.refused += 1
                await asyncio.sleep(REOPEN_PAUSE)

    async def drip(self, addr, data):
        """Holds a slot as long as the relay lets it: opens with data a byte
        at a time, and opens again once the relay closed it."""
        while not self.stopping:
            try:
                reader, writer = await asyncio.wait_for(asyncio.open_connection(
                    "127.0.0.1", self.port, local_addr=(addr, 0)), 10)
            except (OSError, asyncio.TimeoutError) as e:
                self.outcome["dripper cannot connect: " + type(e).__name__] += 1
                await asyncio.sleep(REOPEN_PAUSE)
                continue
            self.dripped += 1
            closed = False
            for i in range(len(data)):
                if self.stopping:
                    break
                try:
                    writer.write(data[i:i + 1])
                    await writer.drain()
                    got = await asyncio.wait_for(reader.read(65536), DRIP_EVERY)
                except asyncio.TimeoutError:
                    continue
                except OSError:
                    got = b""
                if got:
                    self.errors.append("a dripping client on %s got %r" % (addr, got[:40]))
                closed = True
                break
            writer.close()
            if closed:
                self.drips_closed += 1
            else:
                self.outcome["dripper sent all it had before it was closed"] += not self.stopping
            await asyncio.sleep(REOPEN_PAUSE)

    async def until(self, condition, what, timeout=30):
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline:
                raise RuntimeError(what)
            await asyncio.sleep(0.1)

    async def run(self, stopped):
        before = self.usage()
        attackers = [asyncio.ensure_future(self.attack()) for _ in range(ATTACK_CONNECTIONS)]
        openings = (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                    b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    b"Sec-WebSocket-Version: 13\r\n\r\n", self.client_hello)
        attackers += [asyncio.ensure_future(self.drip(addr, openings[i % 2]))
                      for addr in DRIPPERS for i in range(PER_ADDRESS)]
        receivers = senders = []
        try:
            # The attacker holds all it may and is being refused before anyone else comes.
            await self.until(lambda: self.attacker_slots() >= PER_ADDRESS and
                             self.refused >= ATTACK_CONNECTIONS - PER_ADDRESS,
                             "the attacker never reached its limit")
            await self.open_well_behaved()
            receivers = [asyncio.ensure_future(self.receive(c)) for c in self.clients]
            senders = [asyncio.ensure_future(self.transmit(c)) for c in self.clients]
        except Exception as e:
            self.errors.append("well-behaved clients not admitted: %s" % e)
        while not stopped() and self.proc.poll() is None:
            await asyncio.sleep(0.5)
        # Counted while the attacker still holds its slots: once they close,
        # connections of its last moments may be admitted in their place.
        self.held = self.attacker_slots()
        self.stopping = True
        await asyncio.gather(*senders, *attackers)
        await self.delivered()
        for c in self.clients:
            await c["close"]()
        await asyncio.gather(*receivers)
        await self.settle()
        await asyncio.sleep(1.5)  # the last refusal line comes within a second
        # With a rule on, a connection not yet admitted has no line, and the
        # relay may hold one until its admission deadline (one that the full
        # accept queue let through late, say): the counts are compared once
        # they settle, as for the first relay.
        self.verify(before, await self.back_to(before))

    def verify(self, before, after):
        if self.proc.poll() is not None:
            self.errors.append("relayhub ended with code %s" % self.proc.returncode)
        if after[:2] != before[:2]:
            self.errors.append("descriptors and threads: %d, %d before, %d, %d after: %s"
                               % (before[0], before[1], after[0], after[1], self.descriptors()))
        held = self.held
        if held != PER_ADDRESS:
            self.errors.append("the attacker was admitted %d times, not %d" % (held, PER_ADDRESS))
        counted = collections.Counter()
        for report in self.failure_lines():
            m = self.REFUSED.match(report)
            if m is None:
                self.errors.append("unexplained failure line: " + report)
            else:
                counted[m.group(2)] += int(m.group(1))
        # Connections still in flight when the attacker stopped are counted by
        # the relay only.
        seen = self.refused + self.drips_closed
        in_flight = ATTACK_CONNECTIONS + len(DRIPPERS) * PER_ADDRESS
        if not seen <= sum(counted.values()) <= seen + in_flight:
            self.errors.append("the relay counted %d refusals, the attacker saw %d"
                               % (sum(counted.values()), seen))
        slowest = max(self.admission_times, default=0)
        if slowest > ADMIT_S + SYN_AGAIN_S:
            self.errors.append("a well-behaved client waited %.1f s to be admitted" % slowest)
        self.relayed = sum(c["got"] for c in self.clients)
        print(":: per-address limit %d: attacker on %s opened %d connections, %d refused "
              "(the relay counted %d), %d held" % (PER_ADDRESS, ATTACKER, self.opened,
                                                   self.refused,
                                                   counted["per-address limit %d" % PER_ADDRESS],
                                                   held))
        print(":: dripping openings from %s: %d opened, %d closed by the relay (%d counted "
              "as not admitted in time)" % (", ".join(DRIPPERS), self.dripped, self.drips_closed,
                                            counted["not admitted in time"]))
        print(":: well-behaved admitted beside them within %.1f s (slowest; deadline %.0f s)"
              % (slowest, ADMIT_S))
        print(":: well-behaved beside it (%s): %d records delivered (sent %d)" % (
            ", ".join("%d %s" % (n, k) for k, n in self.well_behaved.items()),
            self.relayed, sum(c["sent"] for c in self.clients)))
        for what, n in sorted(self.outcome.items()):
            print("::   %s: %d" % (what, n))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--relayhub", required=True)
    p.add_argument("--seconds", type=float, default=120)
    p.add_argument("--dir", default=".")
    p.add_argument("--keep-log", help="write the relay's console to this file")
    args = p.parse_args()
    soak = Soak(args)
    soak.start_relay()
    guarded = Guarded(args)
    guarded.start_relay()
    try:
        asyncio.run(soak.run(alongside=guarded.run))
    finally:
        for s, suffix in ((soak, ""), (guarded, ".guarded")):
            if args.keep_log:
                with open(args.keep_log + suffix, "wb") as f:
                    f.write(s.text_bytes())
            if s.proc.poll() is None:
                s.proc.send_signal(signal.SIGTERM)
            s.proc.wait(20)
    errors = soak.errors + ["beside the attacker: " + e for e in guarded.errors]
    if errors:
        for e in errors[:50]:
            print("!! " + e)
        if len(errors) > 50:
            print("!! ... and %d more" % (len(errors) - 50))
        sys.exit(1)
    print(":: soak passed")


if __name__ == "__main__":
    main()
