"""Hubs that share one broadcast domain through real nats-server processes on
loopback ports: all-to-all across hubs, a three-node cluster losing a node, a
server restarting under a hub, the console with the feature off, refused
settings, and slow local receivers behind a fast remote sender."""
import asyncio
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import time
import urllib.request

import pytest

from conftest import Relay, sanitizer_build, write_cert
from hub import Hub, free_port
from test_relay import Peer

if shutil.which("nats-server") is None:
    pytest.skip("nats-server is not installed", allow_module_level=True)

KINDS = ["RAW", "TLS", "WS", "WSS"]
PAD = " \u0436\u0438\u0437\u043d\u044c \u2713"  # text stays text across hubs
DROPPED = "messages dropped: the local receivers are too slow"
LOST_ON_THE_WAY = "messages from other hubs lost on the way"
NOT_PUBLISHED = "packets not published"
LOST = re.compile(r"!! nats  (\d+) (%s|%s|%s) \((\d+) in all\)\n"
                  % (DROPPED, LOST_ON_THE_WAY, NOT_PUBLISHED))


class Nats:
    """One nats-server on 127.0.0.1, optionally a node of a cluster."""

    def __init__(self, directory, port=None, cluster=None, routes=(), args=()):
        self.port = port or free_port()
        self.cluster = cluster
        argv = ["nats-server", "-a", "127.0.0.1", "-p", str(self.port), *args]
        if cluster:
            argv += ["--cluster", "nats://127.0.0.1:%d" % cluster, "--cluster_name", "rh"]
        if routes:
            argv += ["--routes", ",".join("nats://127.0.0.1:%d" % r for r in routes)]
        self.log = open(os.path.join(directory, "nats-%d.log" % self.port), "ab")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=self.log)
        deadline = time.monotonic() + 20
        while True:
            assert self.proc.poll() is None, "nats-server ended at start"
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                assert time.monotonic() < deadline, "nats-server never listened"
                time.sleep(0.05)

    @property
    def url(self):
        return "nats://127.0.0.1:%d" % self.port

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        self.proc.wait(20)
        self.log.close()


class NatsPlain:
    """A plain NATS client over a socket: the text protocol, nothing else."""

    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port))
        self.f = self.s.makefile("rb")
        assert self.f.readline().startswith(b"INFO ")
        self.s.sendall(b'CONNECT {"verbose":false,"pedantic":false,"name":"plain"}\r\nPING\r\n')
        self.expect_pong()

    def expect_pong(self):
        while True:
            line = self.f.readline()
            if line == b"PONG\r\n":
                return
            assert line.startswith((b"INFO", b"+OK")), line

    def sub(self, subject, sid):
        self.s.sendall(b"SUB %s %d\r\nPING\r\n" % (subject.encode(), sid))
        self.expect_pong()

    def pub(self, subject, payload, reply=None):
        to = subject if reply is None else "%s %s" % (subject, reply)
        self.s.sendall(b"PUB %s %d\r\n%s\r\n" % (to.encode(), len(payload), payload))

    def messages(self, until, timeout=20, replies=None):
        """(subject, payload) of MSG lines until until(got) holds; their
        reply subjects (None for none) go to the list `replies`."""
        self.s.settimeout(timeout)
        got = []
        while not until(got):
            line = self.f.readline()
            if line == b"PING\r\n":
                self.s.sendall(b"PONG\r\n")
                continue
            parts = line.split()
            assert parts and parts[0] == b"MSG", line
            n = int(parts[-1])
            payload = self.f.read(n + 2)[:n]
            got.append((parts[1].decode(), payload))
            if replies is not None:
                replies.append(parts[3].decode() if len(parts) == 5 else None)
        return got

    def close(self):
        self.s.close()


@pytest.fixture
def nats(tmp_path):
    """nats(...) starts a server (arguments as Nats); all are stopped at the end."""
    started = []

    def start(**kw):
        n = Nats(str(tmp_path), **kw)
        started.append(n)
        return n

    yield start
    for n in started:
        n.stop(signal.SIGKILL)


@pytest.fixture(scope="module")
def cert(tmp_path_factory):
    path, _ = write_cert(tmp_path_factory.mktemp("cert") / "relay.pem")
    return path


class FedHub(Hub):
    """A relay with a certificate whose environment holds no RELAYHUB_ variable
    but the NATS servers (when given) and `env_extra`."""

    def __init__(self, directory, cert, servers, **env_extra):
        os.makedirs(directory, exist_ok=True)
        shutil.copy(cert, os.path.join(directory, "relay.pem"))
        env = {k: v for k, v in os.environ.items() if not k.startswith("RELAYHUB_")}
        if servers is not None:
            env["RELAYHUB_NATS"] = servers
        env.update(env_extra)
        Hub.__init__(self, directory, env=env)

    def losses(self, *kinds):
        """The sum of the totals last printed for the given kinds of loss
        (all kinds when none is given)."""
        totals = {}
        for m in LOST.finditer(self.text):
            totals[m.group(2)] = int(m.group(3))
        return sum(v for k, v in totals.items() if not kinds or k in kinds)

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def started_hubs(tmp_path, cert, **fixed):
    """The body of a `hubs` fixture: yields start(servers=None, **env), which
    starts a FedHub with the settings `fixed` and `env`; at the end stops
    them all and fails on a sanitizer's report."""
    started = []

    def start(servers=None, **env):
        h = FedHub(str(tmp_path / ("hub%d" % len(started))), cert, servers, **fixed, **env)
        started.append(h)
        return h

    yield start
    for h in started:
        h.stop()
    for h in started:  # a sanitizer build reports on standard error
        assert b"Sanitizer" not in bytes(h.err), bytes(h.err).decode(errors="replace")


@pytest.fixture
def hubs(tmp_path, cert):
    yield from started_hubs(tmp_path, cert)


class Client:
    """A client of any kind that collects the lines it receives, by sender."""

    def __init__(self, hub, kind, name):
        self.hub, self.kind, self.name = hub, kind, name
        self.buf = b""
        self.lines = []
        self.binary_frames = 0

    async def open(self):
        self.peer = await Peer.open(self.hub, self.kind)
        self.task = asyncio.create_task(self._pump())
        return self

    async def _pump(self):
        p = self.peer
        while True:
            if self.kind in ("RAW", "TLS"):
                data = await p.reader.read(65536)
                if not data:
                    return
            else:
                m = await p.ws.recv()
                if isinstance(m, bytes):
                    self.binary_frames += 1
                data = m.encode() if isinstance(m, str) else m
            self.buf += data
            *done, self.buf = self.buf.split(b"\n")
            self.lines += [d.decode() for d in done]

    async def send(self, text):
        await self.peer.send((text + "\n").encode(), text=True)

    def seqs(self, sender):
        return [int(l.split()[1]) for l in self.lines if l.split()[0] == sender]

    async def close(self):
        self.task.cancel()
        await self.peer.close()


async def until(check, timeout=30.0, what="condition"):
    deadline = time.monotonic() + timeout
    while not check():
        assert time.monotonic() < deadline, "never reached: " + what
        await asyncio.sleep(0.05)


async def open_clients(hub, tag, kinds):
    return [await Client(hub, k, "%s%d-%s" % (tag, i, k)).open() for i, k in enumerate(kinds)]


async def joined(groups):
    """Waits until a probe from each hub's first client reaches every other hub."""
    for g in groups:
        others = [o[0] for o in groups if o is not g]

        def heard():
            return all(any(l.startswith("probe-" + g[0].name) for l in o.lines) for o in others)

        deadline = time.monotonic() + 30
        n = 0
        while not heard():
            assert time.monotonic() < deadline, "hubs never joined"
            await g[0].send("probe-%s %d" % (g[0].name, n))
            n += 1
            await asyncio.sleep(0.1)


async def send_all(clients, count, start=0, pause=0.0):
    async def one(c):
        for i in range(start, start + count):
            await c.send("%s %d%s" % (c.name, i, PAD))
            if pause:
                await asyncio.sleep(pause)

    await asyncio.gather(*(one(c) for c in clients))


def assert_everyone_got_everything(clients, count):
    for r in clients:
        for s in clients:
            if s is not r:
                assert r.seqs(s.name) == list(range(count)), (r.name, s.name)
        assert r.binary_frames == 0, r.name


def test_two_hubs_on_one_server_all_to_all(nats, hubs):
    server = nats()
    a, b = hubs(server.url), hubs(server.url)
    for h in (a, b):
        h.wait_for(":: nats  subject relayhub  servers %s\n:: nats  connected to %s\n"
                   % (server.url, server.url))

    async def scenario():
        ca = await open_clients(a, "A", KINDS * 2)
        cb = await open_clients(b, "B", KINDS * 2)
        await joined([ca, cb])
        everyone = ca + cb
        count = 40
        await send_all(everyone, count)
        await until(lambda: all(len([l for l in c.lines if not l.startswith("probe")])
                                >= 15 * count for c in everyone), what="all lines")
        assert_everyone_got_everything(everyone, count)
        for c in everyone:
            await c.close()

    asyncio.run(scenario())
    assert a.losses() == 0 and b.losses() == 0


def test_cluster_node_lost_hub_moves_on(nats, hubs):
    ports = [free_port() for _ in range(3)]
    nodes = [nats(cluster=ports[i], routes=[p for p in ports if p != ports[i]])
             for i in range(3)]
    hs = [hubs(n.url) for n in nodes]
    for h, n in zip(hs, nodes):
        h.wait_for(":: nats  connected to %s\n" % n.url)

    async def scenario():
        groups = [await open_clients(h, "H%d-" % i, KINDS) for i, h in enumerate(hs)]
        await joined(groups)
        everyone = [c for g in groups for c in g]
        await send_all(everyone, 20)
        await until(lambda: all(len(c.seqs(s.name)) == 20 for c in everyone for s in everyone
                                if s is not c), what="first round")
        assert_everyone_got_everything(everyone, 20)

        # traffic flows on while the node of the last hub goes away; WebSocket
        # senders make one packet of each line, so lines count as messages
        talkers = [c for c in everyone if c.kind in ("WS", "WSS")]
        victim, mark = hs[2], len(hs[2].text)
        sending = asyncio.create_task(send_all(talkers, 150, start=20, pause=0.01))
        await asyncio.sleep(0.3)
        nodes[2].stop(signal.SIGKILL)
        await asyncio.to_thread(victim.wait_for, "!! nats  disconnected from %s\n" % nodes[2].url,
                                20, mark)
        m = await asyncio.to_thread(
            victim.wait_for, re.compile(r":: nats  reconnected to (nats://127\.0\.0\.1:\d+)\n"),
            20, mark)
        assert m.group(1) in (nodes[0].url, nodes[1].url)
        await sending
        # a last round from everyone makes any gap before it visible
        await send_all(everyone, 1, start=170)
        await until(lambda: all(c.seqs(s.name)[-1:] == [170] for c in everyone
                                for s in everyone if s is not c), what="last round")
        for g, h in zip(groups, hs):
            for r in g:
                for s in everyone:
                    got = r.seqs(s.name)
                    assert got == sorted(set(got)), (r.name, s.name)  # no dup, no reorder
                    if s in g and s in talkers and s is not r:
                        assert got == list(range(171)), (r.name, s.name)  # local never stops
            # what this hub missed is what it counted, plus what the others
            # could not publish
            remote = [s for s in talkers if s not in g]
            missed = sum(171 - len(g[0].seqs(s.name)) for s in remote)
            await until(lambda: missed == h.losses(DROPPED, LOST_ON_THE_WAY) + sum(
                o.losses(NOT_PUBLISHED) for o in hs if o is not h),
                what="every loss counted: %d missed" % missed)
        for c in everyone:
            await c.close()

    asyncio.run(scenario())


def test_server_restart_under_a_hub(nats, hubs):
    server = nats()
    a, b = hubs(server.url), hubs(server.url)
    for h in (a, b):
        h.wait_for(":: nats  connected to %s\n" % server.url)

    async def scenario():
        ca = await open_clients(a, "A", ["RAW", "WS"])
        cb = await open_clients(b, "B", ["WS"])
        await joined([ca, cb])
        server.stop()
        for h in (a, b):
            await asyncio.to_thread(h.wait_for, "!! nats  disconnected from %s\n" % server.url)
        # the hub relays locally all the while
        await send_all(ca, 5)
        await until(lambda: ca[1].seqs(ca[0].name) == list(range(5)), what="local relay")
        restarted = nats(port=server.port)
        for h in (a, b):
            await asyncio.to_thread(h.wait_for, ":: nats  reconnected to %s\n" % restarted.url)
        await joined([ca, cb])
        await send_all(cb, 3, start=100)
        await until(lambda: ca[0].seqs(cb[0].name) == [100, 101, 102], what="federation again")
        for c in ca + cb:
            await c.close()

    asyncio.run(scenario())


def wait_count(relay, needle, n):
    deadline = time.monotonic() + 10
    while bytes(relay.out).count(needle) < n:
        assert time.monotonic() < deadline, "never printed %r %d times" % (needle, n)
        time.sleep(0.02)


def console_of_a_short_session(relay_dir, binary=None):
    """Starts a relay, connects three clients one after the other, stops it;
    returns stdout with the varying numbers replaced."""
    port = free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith("RELAYHUB_NATS")}
    r = Relay(["-p", str(port)], relay_dir, env, binary=binary)
    r.wait_for(rb":: waiting for client connection...\n\n")
    for n in range(1, 4):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"x")
        wait_count(r, b"  RAW\n", n)
        s.close()
        wait_count(r, b".fin  active 00/32\n", n)
    r.stop()
    out = bytes(r.out).replace(str(port).encode(), b"PORT")
    return re.sub(rb"127\.0\.0\.1:\d+", b"127.0.0.1:P", re.sub(rb"server_\d\d", b"server_NN", out))


def test_console_unchanged_when_switched_off(tmp_path):
    os.makedirs(tmp_path / "a")
    out = console_of_a_short_session(str(tmp_path / "a"))
    assert b"nats" not in out
    tail = out.split(b":: waiting for client connection...\n\n", 1)[1]
    line = (b"\r:: SYN from 127.0.0.1:P  :: server_NN.working  active 01/32  RAW\n"
            b":: server_NN.fin  active 00/32\n")
    assert tail == line * 3 + b":: stopping: 0 clients closed\n"  # the stop at its end
    # byte for byte as a build without the feature, when one is at hand
    reference = os.environ.get("RELAYHUB_REFERENCE")
    if reference:
        os.makedirs(tmp_path / "b")
        assert console_of_a_short_session(str(tmp_path / "b"), binary=reference) == out


@pytest.mark.parametrize("case", ["malformed", "subject", "unreachable", "wrong password"])
def test_refused_settings_leave_local_relaying(nats, hubs, case):
    if case == "malformed":
        h = hubs("nats://127.0.0.1:70000")
        h.wait_for("!! nats  malformed server URL: nats://127.0.0.1:70000\n"
                   "!! nats  no server URL to connect to  (this hub relays locally only)\n")
    elif case == "subject":
        # a control sequence in the value reaches the console only as '?'
        h = hubs("nats://127.0.0.1:4222", RELAYHUB_NATS_SUBJECT="a.\x1b[2J.b")
        h.wait_for("!! nats  invalid subject: a.?[2J.b  (this hub relays locally only)\n")
    elif case == "unreachable":
        # a port bound by this test and never listened on: refused, and no
        # other socket can take it meanwhile
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        url = "nats://127.0.0.1:%d" % closed.getsockname()[1]
        h = hubs(url)
        h.wait_for("!! nats  cannot connect to %s: No server available for connection  "
                   "(relaying locally, trying again in the background)\n" % url)
        closed.close()
    else:
        server = nats(args=["--user", "bob", "--pass", "right"])
        url = "nats://bob:wrong@127.0.0.1:%d" % server.port
        h = hubs(url)
        shown = "nats://bob:***@127.0.0.1:%d" % server.port
        h.wait_for("!! nats  cannot connect to %s: Authentication Violation  (relaying locally, "
                   "trying again in the background)\n" % shown)
        # the server refuses it again: the NATS client gives up
        h.wait_for("!! nats  %s  Authentication Violation: connection closed, this hub relays "
                   "locally only\n" % shown)
        assert "wrong" not in h.text

    async def scenario():
        c = await open_clients(h, "L", ["RAW", "WSS"])
        await send_all(c, 3)
        await until(lambda: c[1].seqs(c[0].name) == [0, 1, 2], what="local relay")
        for x in c:
            await x.close()

    asyncio.run(scenario())
    assert h.proc.poll() is None


def test_comma_in_a_password_stays_in_it_and_out_of_sight(nats, hubs):
    secret = "pa,ss:w@rd"
    server = nats(args=["--user", "bob", "--pass", secret])
    other = nats()
    h = hubs("nats://bob:%s@127.0.0.1:%d ,%s" % (secret, server.port, other.url))
    h.wait_for(":: nats  subject relayhub  servers nats://bob:***@127.0.0.1:%d, %s\n"
               % (server.port, other.url))
    h.wait_for(re.compile(r":: nats  connected to nats://(bob:\*\*\*@)?127\.0\.0\.1:\d+\n"))
    # the first server takes the password: no byte of it is ever shown
    server_hub = hubs("nats://bob:%s@127.0.0.1:%d" % (secret, server.port))
    server_hub.wait_for(":: nats  connected to nats://bob:***@127.0.0.1:%d\n" % server.port)
    # a password that holds ",nats://" splits the URL, and still no piece shows
    cut = hubs("nats://bob:qzx1,nats://qzy2@127.0.0.1:%d" % server.port)
    cut.wait_for("!! nats  malformed server URL: ***\n"
                 ":: nats  subject relayhub  servers nats://***@127.0.0.1:%d\n" % server.port)
    for x in (h, server_hub, cut):
        for piece in ("pa,", ",ss", "ss:", "w@rd", "qzx1", "qzy2"):
            assert piece not in x.text, x.text


def test_a_forged_tag_costs_at_most_itself(nats, hubs, free_port):
    server = nats()
    metrics = "127.0.0.1:%d" % free_port
    a, b = hubs(server.url), hubs(server.url, RELAYHUB_METRICS=metrics)
    for h in (a, b):
        h.wait_for(":: nats  connected to %s\n" % server.url)
    plain = NatsPlain(server.port)
    plain.sub("relayhub", 1)

    async def scenario():
        ca = await open_clients(a, "A", ["WS"])
        cb = await open_clients(b, "B", ["WS"])
        await joined([ca, cb])
        # a plain NATS client sees hub A's tag, and forges the highest and
        # the lowest numbers under it, and a gap of a hundred
        await send_all(ca, 1)
        replies = []
        await asyncio.to_thread(plain.messages, lambda got: any(
            p.startswith(b"A0-WS 0") for _, p in got), 20, replies)
        hub_id = replies[-1].split(".")[1]
        last = int(replies[-1].split(".")[2])
        for n, seq in enumerate([2 ** 64 - 1, 0, last + 101]):
            plain.pub("relayhub", b"forged %d\n" % n, "_RH.%s.%d" % (hub_id, seq))
        plain.s.sendall(b"PING\r\n")
        # hub A goes on with its own numbers: every line still reaches B
        await send_all(ca, 20, start=1)
        await until(lambda: cb[0].seqs(ca[0].name)[-1:] == [20], what="A's lines at B")
        assert cb[0].seqs(ca[0].name) == list(range(21))
        for c in ca + cb:
            await c.close()

    asyncio.run(scenario())
    plain.close()
    # nothing counted as lost, on the console or for monitoring
    with urllib.request.urlopen("http://%s/metrics" % metrics, timeout=10) as r:
        text = r.read().decode()
    assert re.search(r"^relayhub_nats_lost_total 0$", text, re.M), text
    b.stop()
    assert LOST_ON_THE_WAY not in b.text


def test_slow_local_receivers_behind_a_fast_remote_sender(nats, hubs):
    server = nats()
    a, b = hubs(server.url), hubs(server.url)
    for h in (a, b):
        h.wait_for(":: nats  connected to %s\n" % server.url)
    size, count = 2000, 16000  # 32 MB: four times the queue's byte limit

    async def scenario():
        sender = (await open_clients(a, "S", ["WS"]))[0]
        slow = [await Client(b, "WS", "R%d" % i).open() for i in range(3)]
        await joined([[sender], slow])
        for r in slow:  # stop reading: the hub's writers stall, then its delivery
            r.task.cancel()
        base = b.rss_kib()
        body = "x" * size
        for i in range(count):
            await sender.send("%s %d %s" % (sender.name, i, body))
        await asyncio.to_thread(b.wait_for, re.compile(r"!! nats  \d+ " + DROPPED), 30)
        grown = b.rss_kib() - base
        # the queue holds 8 MiB; a sanitizer's own bookkeeping says nothing here
        assert grown < 24 * 1024 or sanitizer_build(), "hub memory grew by %d KiB" % grown
        for r in slow:
            r.task = asyncio.create_task(r._pump())

        def finished():
            return all(any(l.startswith("end") for l in r.lines) for r in slow)

        ends = 0
        while not finished():  # the end mark may itself be dropped while the queue drains
            assert ends < 200, "end mark never arrived"
            await sender.send("end %d" % ends)
            ends += 1
            await asyncio.sleep(0.1)
        got = [r.seqs(sender.name) for r in slow]
        assert got[0] == got[1] == got[2]  # every local receiver gets the same stream
        assert got[0] == sorted(set(got[0])) and len(got[0]) < count
        # every message that did not arrive was counted, end marks too
        await until(lambda: b.losses() == count - len(got[0]) + ends - len(slow[0].seqs("end")),
                    what="every loss counted")
        for c in slow + [sender]:
            await c.close()

    asyncio.run(scenario())


async def hear_each_other(pairs):
    """For each (sender, receivers): probes until the first receiver hears
    one, then a last probe that every receiver reads up to."""
    for s, rs in pairs:
        n = 0
        while True:
            await s.send("probe %d" % n)
            n += 1
            try:
                if (await asyncio.wait_for(rs[0].recv(), 0.2)).startswith("probe"):
                    break
            except asyncio.TimeoutError:
                pass
        await s.send("probe end")
        for r in rs:
            while await asyncio.wait_for(r.recv(), 10) != "probe end":
                pass


def test_long_messages_cross_hubs_whole(nats, hubs):
    """A 1 MiB binary message and 100 KiB of multi-byte text from hub A reach
    a websockets receiver on hub B as one message each, while the NATS
    payloads stay the bytes; a plain NATS client's long message stays one
    message; senders on both hubs sending 300 KiB messages at once arrive
    uninterleaved at receivers on both (websockets fails on interleaving)."""
    from test_messages import BINARY, TEXT, ws_peer
    server = nats()
    a, b = hubs(server.url), hubs(server.url)
    for h in (a, b):
        h.wait_for(":: nats  connected to %s\n" % server.url)
    rng = random.Random(29)
    from_a = [rng.randbytes(300 * 1024) for _ in range(3)]
    from_b = [rng.randbytes(300 * 1024) for _ in range(3)]
    plain_text = "".join(rng.choice("aé✓ж𝄞") for _ in range(60000))

    async def scenario():
        ra, rb, sa, sb = [await ws_peer(h) for h in (a, b, a, b)]
        await hear_each_other([(sa, [rb, ra]), (sb, [ra, rb])])
        plain = NatsPlain(server.port)
        plain.sub("relayhub", 1)
        for message in (BINARY, TEXT):
            data = message if isinstance(message, bytes) else message.encode()
            heard = asyncio.to_thread(
                plain.messages, lambda got: sum(len(p) for _, p in got) >= len(data))
            got = await asyncio.gather(sa.send(message), rb.recv(), ra.recv(), heard)
            assert type(got[1]) is type(message) and got[1] == message
            assert got[2] == message
            assert b"".join(p for _, p in got[3]) == data
        plain.pub("relayhub", plain_text.encode())
        assert await asyncio.wait_for(rb.recv(), 10) == plain_text
        assert await asyncio.wait_for(ra.recv(), 10) == plain_text
        plain.close()

        async def send(ws, messages):
            for m in messages:
                await ws.send(m)

        async def receive(r):
            return [await r.recv() for _ in range(6)]

        _, _, got_a, got_b = await asyncio.wait_for(
            asyncio.gather(send(sa, from_a), send(sb, from_b), receive(ra), receive(rb)), 60)
        for got in (got_a, got_b):
            assert [m for m in got if m in from_a] == from_a
            assert [m for m in got if m in from_b] == from_b
        for ws in (ra, rb, sa, sb):
            await ws.close()

    asyncio.run(scenario())
    for h in (a, b):
        assert h.losses() == 0, h.text


def test_a_message_whose_sender_or_hub_vanishes_ends_cleanly_across_hubs(nats, hubs):
    """A sender on hub A that goes mid-message ends it at once at hub B's
    receiver; a hub that goes mid-message leaves it ended by the stall rule.
    Either way the receiver stays and takes the next message."""
    from test_messages import half_message, ws_peer
    server = nats()
    a, b = hubs(server.url), hubs(server.url)
    for h in (a, b):
        h.wait_for(":: nats  connected to %s\n" % server.url)

    async def scenario():
        rb, sa, sb = await ws_peer(b), await ws_peer(a), await ws_peer(b)
        await hear_each_other([(sa, [rb])])
        for vanish in ("sender", "hub"):
            s = await asyncio.to_thread(half_message, a)
            started = time.monotonic()
            if vanish == "sender":
                port = s.getsockname()[1]
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()  # a reset
            else:
                # Hub B has had part of it when hub A goes.
                await asyncio.sleep(0.5)
                a.stop(signal.SIGKILL)
            got = await asyncio.wait_for(rb.recv(), 30)
            assert got == bytes(len(got)) and 0 < len(got) < 1 << 20
            if vanish == "sender":
                assert time.monotonic() - started < 5
            await sb.send("next")
            assert await asyncio.wait_for(rb.recv(), 5) == "next"
            if vanish == "sender":
                await asyncio.to_thread(a.wait_ended, port)
        for ws in (rb, sb):
            await ws.close()

    asyncio.run(scenario())


def test_forged_pieces_never_break_a_receiver(nats, hubs):
    """A plain NATS client that writes a hub's marks: text cut inside a
    character is put together whole; text that breaks UTF-8 is ended where it
    breaks; either way the receiver stays and takes what comes next."""
    from test_messages import ws_peer
    server = nats()
    hub = hubs(server.url)
    hub.wait_for(":: nats  connected to %s\n" % server.url)
    plain = NatsPlain(server.port)
    forged = iter(range(1, 100))

    def send(payload, mark=None):
        tag = "_RH.00000000000f0f0f.%d" % next(forged) + ("." + mark if mark else "")
        plain.pub("relayhub", payload, reply=tag)

    async def scenario():
        r = await ws_peer(hub)
        n = 0
        while True:  # until the hub's subscription stands
            plain.pub("relayhub", b"probe %d" % n)
            n += 1
            try:
                if (await asyncio.wait_for(r.recv(), 0.2)).startswith("probe"):
                    break
            except asyncio.TimeoutError:
                pass
        plain.pub("relayhub", b"probe end")
        while await asyncio.wait_for(r.recv(), 10) != "probe end":
            pass
        send("h\u00e9".encode()[:-1], "t")
        send("\u00e9".encode()[-1:] + b"llo", "e1")
        assert await asyncio.wait_for(r.recv(), 10) == "h\u00e9llo"
        send(b"ab", "t")
        send(b"\xff", "m1")
        send(b"cd", "e2")
        send(b"next")
        assert await asyncio.wait_for(r.recv(), 10) == "ab"
        assert await asyncio.wait_for(r.recv(), 10) == "next"
        await r.close()

    asyncio.run(scenario())
    plain.close()
