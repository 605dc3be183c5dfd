"""Rooms by path (RELAYHUB_ROOMS=path): clients of every kind in several rooms
on one hub and across two hubs on a real nats-server, with a plain NATS
client in a room; names that are no rooms, per kind; a stalled receiver that
holds only its own room; the console."""
import asyncio
import contextlib
import os
import re
import socket
import ssl
import time

import pytest
import websockets

from conftest import run_relay
from hub import label_pattern
from test_federation import (DROPPED, LOST as LOSS_LINES, PAD, Client, Nats,  # noqa: F401
                             NatsPlain, cert, send_all, started_hubs, until)
from test_relay import Peer, recv_exact, tls_context

NOT_FOUND = b"HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"
LOST = "lost on the way"


@pytest.fixture
def hubs(tmp_path, cert):
    yield from started_hubs(tmp_path, cert, RELAYHUB_ROOMS="path")


def room_line(hub, port):
    """The room line printed right after the label of the client at port."""
    m = hub.wait_for(re.compile(label_pattern(port).pattern + r":: server_(\d\d)  room (\S+)\n"))
    assert m.group(6) == m.group(2), "the room line names another slot"
    return m.group(7)


async def join(hub, kind, path, hello=None):
    """A Peer in the room of `path`: a WebSocket path, or a hello line for a
    plain or TLS client (none when `hello` is False: the default room)."""
    p = Peer()
    p.kind = kind
    if kind in ("RAW", "TLS"):
        p.reader, p.writer = await asyncio.open_connection(
            "127.0.0.1", hub.port, ssl=tls_context() if kind == "TLS" else None,
            server_hostname="localhost" if kind == "TLS" else None)
        p.port = p.writer.get_extra_info("sockname")[1]
        if hello is not False:
            p.writer.write((hello or path).encode() + b"\n")
            await p.writer.drain()
    else:
        scheme = "wss" if kind == "WSS" else "ws"
        p.ws = await websockets.connect(f"{scheme}://127.0.0.1:{hub.port}{path}",
                                        ssl=tls_context() if kind == "WSS" else None,
                                        max_size=None, ping_interval=None)
        p.port = p.ws.local_address[1]
    assert await asyncio.to_thread(hub.label_of, p.port) == kind
    return p


async def member(hub, kind, path, name, room, hello=None):
    c = Client(hub, kind, name)
    c.peer = await join(hub, kind, path, hello)
    assert await asyncio.to_thread(room_line, hub, c.peer.port) == room
    c.task = asyncio.create_task(c._pump())
    return c


def assert_rooms_kept(rooms, count):
    """Within a room everyone got every other member's lines in order and
    once; nobody got a line from another room (or a hello line)."""
    for name, members in rooms.items():
        names = {m.name for m in members}
        for r in members:
            for s in members:
                if s is not r:
                    assert r.seqs(s.name) == list(range(count)), (name, r.name, s.name)
            strangers = [l for l in r.lines if l.split()[0].split("-")[0] not in names
                         and not l.startswith(("probe", "nats"))]
            assert not strangers, (name, r.name, strangers[:3])


# (kind, path or hello, the room it joins)
ONE_HUB = {
    "/": [("RAW", None), ("WS", "/"), ("TLS", "/")],
    "/lobby": [("RAW", "/lobby"), ("TLS", "/lobby/"), ("WS", "/lobby?x=1"), ("WSS", "/lobby/")],
    "/a/b": [("TLS", "/a/b"), ("WSS", "/a/b/?token=&y=/z"), ("WS", "/a/b"), ("RAW", "/a/b/")],
}


def test_three_rooms_of_every_kind_on_one_hub(hubs):
    hub = hubs()
    assert ":: rooms by path\n" in hub.text

    async def go():
        rooms = {}
        for room, spec in ONE_HUB.items():
            rooms[room] = [await member(hub, kind, path or "/", "%s%d" % (kind, i) +
                                        room.replace("/", "_"), room, False if path is None
                                        else None)
                           for i, (kind, path) in enumerate(spec)]
        everyone = [c for cs in rooms.values() for c in cs]
        await send_all(everyone, 60)
        await until(lambda: all(len(c.seqs(s.name)) == 60 for cs in rooms.values()
                                for c in cs for s in cs if s is not c), what="every line")
        await asyncio.sleep(0.3)  # anything stray would have come by now
        assert_rooms_kept(rooms, 60)
        for c in everyone:
            await c.close()

    asyncio.run(go())


def test_token_and_room_on_one_hello_line(hubs, tmp_path):
    token = "s3cret-token-0123456789"
    (tmp_path / "token").write_text(token + "\n")
    hub = hubs(RELAYHUB_TOKEN_FILE=str(tmp_path / "token"))

    async def go():
        lobby = await member(hub, "RAW", "/lobby", "RAW0", "/lobby", hello=token + " /lobby")
        other = await member(hub, "TLS", "/", "TLS1", "/", hello=token)
        ws = await member(hub, "WS", "/lobby?token=" + token, "WS2", "/lobby")
        await lobby.send("RAW0 0")
        await other.send("TLS1 0")
        await until(lambda: ws.seqs("RAW0") == [0], what="the lobby's line")
        await asyncio.sleep(0.3)
        assert ws.seqs("TLS1") == [] and lobby.seqs("TLS1") == [] and other.lines == []
        for c in (lobby, other, ws):
            await c.close()

    asyncio.run(go())
    # a wrong token with a good room is refused as a wrong token
    with socket.create_connection(("127.0.0.1", hub.port)) as s:
        s.sendall(b"wrong-token-0123456789 /lobby\n")
        s.settimeout(5)
        assert s.recv(1) == b""


# Names that are no rooms, whatever the kind; then those only a request
# target can hold, and those only a hello line can (a plain first line that
# does not begin with '/' is data, relayed in the default room).
BAD = ["/a//b", "//", "/caf%C3%A9", "/a/b%2Fc", "/lobby.html;x", "/" + "a" * 64, "/a\\b",
       "/~user/../..//x"]
BAD_TARGET = ["lobby", "*", "http://localhost/lobby"]
BAD_HELLO = ["/caf\u00e9", "/a b", "/lobby\t", "/" + "a" * 2000]


def ws_request(path):
    return ("GET %s HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
            % path).encode()


def refused(hub, kind, path):
    """What the hub answers a client of `kind` that names `path`, up to its close."""
    raw = socket.create_connection(("127.0.0.1", hub.port))
    s = tls_context().wrap_socket(raw, server_hostname="localhost") if kind in ("TLS", "WSS") \
        else raw
    with s:
        s.sendall(ws_request(path) if kind in ("WS", "WSS") else path.encode() + b"\nafter\n")
        s.settimeout(5)
        got = b""
        while True:
            try:
                chunk = s.recv(4096)
            except (ConnectionResetError, ssl.SSLError):
                break
            if not chunk:
                break
            got += chunk
        return got


@pytest.mark.parametrize("kind", ["RAW", "TLS", "WS", "WSS"])
def test_names_that_are_no_rooms_are_refused_without_a_trace(hubs, kind):
    hub = hubs()

    async def listeners():
        # one listener in the default room and one in a room a bad name starts like
        return [await member(hub, "WS", "/", "L0", "/"), await member(hub, "RAW", "/a", "L1", "/a")]

    loop = asyncio.new_event_loop()
    ears = loop.run_until_complete(listeners())
    before = hub.text.count("SYN from")
    for path in BAD + (BAD_TARGET if kind in ("WS", "WSS") else BAD_HELLO):
        got = refused(hub, kind, path)
        assert got == (NOT_FOUND if kind in ("WS", "WSS") else b""), (path, got)
    loop.run_until_complete(asyncio.sleep(0.5))
    assert hub.text.count("SYN from") == before, "a refused client showed on the console"
    assert [c.lines for c in ears] == [[], []], "something a refused client sent was relayed"
    for c in ears:
        loop.run_until_complete(c.close())
    loop.close()


def test_a_stalled_receiver_holds_only_its_own_room(hubs):
    hub = hubs()
    # The stalled receiver reads nothing and offers a small window.
    stalled = socket.socket()
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stalled.connect(("127.0.0.1", hub.port))
    stalled.sendall(b"/x\n")
    assert room_line(hub, stalled.getsockname()[1]) == "/x"
    sender = socket.create_connection(("127.0.0.1", hub.port))
    sender.sendall(b"/x/\n")
    assert room_line(hub, sender.getsockname()[1]) == "/x"
    sender.setblocking(False)
    chunk = bytes(range(256)) * 16
    ring = chunk * 2  # the stream is chunk after chunk, however the sends cut it
    sent = 0
    deadline = time.monotonic() + 20
    held_since = None
    # Until the hub stops reading the sender: the room is held.
    while time.monotonic() < deadline:
        try:
            sent += sender.send(ring[sent % len(chunk):][:len(chunk)])
            held_since = None
        except BlockingIOError:
            held_since = held_since or time.monotonic()
            if time.monotonic() - held_since > 1.0:
                break
            time.sleep(0.01)
    assert held_since is not None, "the sender was never held"

    # The hub relays a plain sender's stream as it reads it, at most L - 1 =
    # 4095 bytes a read. A hub that falls behind a sender (paused, or slowed as
    # under Wine) finds more than that waiting and ends the read inside a
    # line; another sender's packet then comes between the line's two halves
    # at the receivers, and a count of whole lines is one short. Each
    # sender's lines fit one read, so they arrive whole however late it reads.
    lines = 150
    assert len("".join("RAW2y %d%s\n" % (i, PAD) for i in range(lines)).encode()) < 4095

    async def other_rooms_go_on():
        rooms = {}
        for room in ("/y", "/"):
            rooms[room] = [await member(hub, kind, room, "%s%d%s" % (kind, i, room[1:]), room)
                           for i, kind in enumerate(("WS", "TLS", "RAW"))]
        everyone = [c for cs in rooms.values() for c in cs]
        await send_all(everyone, lines)
        await until(lambda: all(len(c.seqs(s.name)) == lines for cs in rooms.values()
                                for c in cs for s in cs if s is not c), timeout=20,
                    what="the other rooms' lines while /x is held")
        assert_rooms_kept(rooms, lines)
        for c in everyone:
            await c.close()

    asyncio.run(other_rooms_go_on())
    # /x is still held, and once its receiver reads it gets everything, in order.
    with pytest.raises(BlockingIOError):
        sender.send(ring[sent % len(chunk):][:len(chunk)])
    sender.setblocking(True)
    sender.shutdown(socket.SHUT_WR)
    got = recv_exact(stalled, sent, timeout=20)
    assert got == (chunk * (sent // len(chunk) + 1))[:sent]
    stalled.close()
    sender.close()


ACROSS = {
    "/r1": (["RAW", "WS"], ["TLS", "WSS"]),
    "/r2/x.y": (["WSS"], ["RAW", "WS"]),
    "/": (["TLS"], ["WS"]),
}


def test_rooms_across_two_hubs_with_a_plain_nats_client(hubs, tmp_path):
    n = Nats(str(tmp_path))
    try:
        a = hubs(RELAYHUB_NATS=n.url)
        b = hubs(RELAYHUB_NATS=n.url)
        for h in (a, b):
            h.wait_for(":: nats  connected to")
        plain = NatsPlain(n.port)
        plain.sub("relayhub.r2.x%2Ey", 1)

        async def go():
            rooms = {}
            for room, (on_a, on_b) in ACROSS.items():
                tag = room.strip("/").replace("/", "_").replace(".", "") or "d"
                rooms[room] = (
                    [await member(a, k, room, "A%d%s%s" % (i, k, tag), room)
                     for i, k in enumerate(on_a)] +
                    [await member(b, k, room, "B%d%s%s" % (i, k, tag), room)
                     for i, k in enumerate(on_b)])
            # until each hub's subscriptions stand: a probe per room both ways
            for room, cs in rooms.items():
                firsts = [c for c in cs if c.name.startswith("A")][:1] + \
                         [c for c in cs if c.name.startswith("B")][:1]
                for s in firsts:
                    r = [c for c in firsts if c is not s][0]
                    k = 0
                    deadline = time.monotonic() + 30
                    while not any(l.startswith("probe-" + s.name) for l in r.lines):
                        assert time.monotonic() < deadline, "hubs never joined in " + room
                        await s.send("probe-%s %d" % (s.name, k))
                        k += 1
                        await asyncio.sleep(0.1)
            everyone = [c for cs in rooms.values() for c in cs]
            await send_all(everyone, 100)
            await until(lambda: all(len(c.seqs(s.name)) == 100 for cs in rooms.values()
                                    for c in cs for s in cs if s is not c),
                        what="every line on both hubs")
            # a plain NATS client publishes into /r1; only /r1 hears it, on both hubs
            plain.pub("relayhub.r1", b"nats-plain 0\n")
            await until(lambda: all(c.seqs("nats-plain") == [0] for c in rooms["/r1"]),
                        what="the plain client's line in /r1")
            await asyncio.sleep(0.3)
            assert_rooms_kept(rooms, 100)
            for room in ("/", "/r2/x.y"):
                assert not any(c.seqs("nats-plain") for c in rooms[room]), room
            for c in everyone:
                await c.close()

        asyncio.run(go())
        # What the plain client heard in /r2/x.y is exactly the packets, with no
        # hub's framing: hub A's WSS lines among hub B's, each one message.
        got = plain.messages(lambda got: any(p.startswith(b"A0WSS") for _, p in got))
        assert all(subject == "relayhub.r2.x%2Ey" for subject, _ in got)
        assert all(p.endswith(b"\n") for _, p in got if p.startswith(b"A0WSS"))
        plain.close()
        for h in (a, b):
            assert LOST not in h.text, h.text
            assert "dropped" not in h.text, h.text
    finally:
        n.stop()


def counted(hub, kind=None):
    """The last total the hub printed for a kind of NATS loss (all kinds: None)."""
    totals = {m.group(2): int(m.group(3)) for m in LOSS_LINES.finditer(hub.text)}
    return sum(v for k, v in totals.items() if kind in (None, k))


def read_until(s, end, data, timeout=30):
    """Reads from s into data (a bytearray) until data ends with `end`."""
    s.settimeout(timeout)
    while not data.endswith(end):
        chunk = s.recv(1 << 16)
        assert chunk, "the connection ended"
        data += chunk


def test_a_stalled_receiver_holds_only_its_own_room_across_hubs(hubs, tmp_path):
    """Hub A floods /x towards a receiver on hub B that reads nothing. Hub B's
    other rooms still get hub A's packets at once; /x waits up to its bound,
    and what was dropped beyond it is exactly what hub B counted."""
    n = Nats(str(tmp_path))
    try:
        a = hubs(RELAYHUB_NATS=n.url)
        b = hubs(RELAYHUB_NATS=n.url)
        for h in (a, b):
            h.wait_for(":: nats  connected to")
        stalled = socket.socket()
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.connect(("127.0.0.1", b.port))
        stalled.sendall(b"/x\n")
        assert room_line(b, stalled.getsockname()[1]) == "/x"
        flood = 12000  # past what a room's lane holds (8192 messages)

        async def go():
            xs = await member(a, "WS", "/x", "xs", "/x")
            ys = await member(a, "WS", "/y", "ys", "/y")
            yr = await member(b, "RAW", "/y", "yr", "/y")
            # until hub B hears hub A in /y, and the stalled receiver is held
            k = 0
            while not yr.seqs("probe"):
                assert k < 300, "hubs never joined in /y"
                await ys.send("probe %d" % k)
                k += 1
                await asyncio.sleep(0.1)
            for i in range(flood):
                await xs.send("x %d" % i)
            # /y goes on while /x is held
            for i in range(100):
                await ys.send("ys %d" % i)
            await until(lambda: len(yr.seqs("ys")) == 100, timeout=10,
                        what="/y's lines on hub B while /x is held there")
            assert yr.seqs("ys") == list(range(100))
            await until(lambda: counted(b, DROPPED) > 0, timeout=10, what="the drops reported")
            # The stalled receiver reads now. An end mark sent while its room
            # is still full may be dropped too: marks go until one arrives,
            # and a last one, which finds the room drained, ends the reading.
            data = bytearray()
            reading = asyncio.create_task(asyncio.to_thread(read_until, stalled, b"fin\n", data))
            marks = 0
            while b"mark" not in data:
                assert marks < 300, "no end mark came through"
                await xs.send("mark %d" % marks)
                marks += 1
                await asyncio.sleep(0.1)
            await xs.send("fin")
            await reading
            lines = data.decode().splitlines()[:-1]
            got = [int(l.split()[1]) for l in lines if l.startswith("x ")]
            assert got == sorted(set(got)) and got[-1] < flood
            assert len(got) + sum(l.startswith("mark ") for l in lines) == len(lines)
            missing = flood + marks - len(lines)
            assert flood - len(got) > 0
            await until(lambda: counted(b, DROPPED) == missing, timeout=10,
                        what="%d dropped counted" % missing)
            assert counted(b) == missing and counted(a) == 0, (a.text, b.text)
            for c in (xs, ys, yr):
                await c.close()

        asyncio.run(go())
        stalled.close()
    finally:
        n.stop()


def test_console_and_refused_setting(tmp_path, cert):
    d = tmp_path / "bad"
    os.makedirs(d)
    env = {k: v for k, v in os.environ.items() if not k.startswith("RELAYHUB_")}
    env["RELAYHUB_ROOMS"] = "host"
    r = run_relay(["-p", "1"], cwd=str(d), env=env)
    assert r.returncode == 2
    assert '!! RELAYHUB_ROOMS: "host" is not a way to choose rooms (path); not started\n' in \
        r.stdout.decode()


def test_demo_page_in_two_rooms(browser, hubs):
    """Two copies of the demo page, each with a room in its address, and a
    plain client in one of the rooms: each page shows its room and hears
    only its own."""
    from test_chat_page import open_tab, recv_exactly, wait_open
    hub = hubs()
    room = "document.getElementById('room').textContent"

    async def scenario():
        async with contextlib.AsyncExitStack() as stack:
            lobby = await open_tab(browser, stack, f"ws://127.0.0.1:{hub.port}/lobby")
            other = await open_tab(browser, stack, f"ws://127.0.0.1:{hub.port}/other/")
            for tab in (lobby, other):
                await wait_open(tab)
            deadline = time.monotonic() + 10
            while hub.text.count("  room /") < 2:  # both relaying before anyone sends
                assert time.monotonic() < deadline, hub.text
                await asyncio.sleep(0.05)
            plain = socket.create_connection(("127.0.0.1", hub.port))
            stack.callback(plain.close)
            plain.sendall(b"/lobby\n")
            assert room_line(hub, plain.getsockname()[1]) == "/lobby"

            await lobby.send("text", "to the lobby")
            assert recv_exactly(plain, 12) == b"to the lobby"
            await other.send("text", "to the other room")
            plain.sendall(b"from nc")
            await lobby.wait_shown(["in", "text", "from nc"])
            await asyncio.sleep(0.3)
            return ((await browser.evaluate(lobby.cdp, room)), (await lobby.shown())["lines"],
                    (await browser.evaluate(other.cdp, room)), (await other.shown())["lines"])

    lobby_room, lobby_lines, other_room, other_lines = asyncio.run(scenario())
    assert (lobby_room, other_room) == ("room /lobby", "room /other/")
    assert lobby_lines == [["out", "text", "to the lobby"], ["in", "text", "from nc"]]
    assert other_lines == [["out", "text", "to the other room"]]
