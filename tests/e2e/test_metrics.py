"""Metrics for Prometheus (RELAYHUB_METRICS): the start with good and bad
values, what a scrape reports while clients of every kind relay, a real
Prometheus server scraping the hub, and the metrics port under bad input."""

import asyncio
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
import urllib.request

import pytest

from conftest import Relay, write_cert
from hub import Hub, free_port, raw_peer
from test_relay import Peer

LISTENING = ":: waiting for client connection...\n\n"


def environment(value=None):
    env = {k: v for k, v in os.environ.items() if k != "RELAYHUB_METRICS"}
    if value is not None:
        env["RELAYHUB_METRICS"] = value
    return env


class MetricsHub(Hub):
    """A relay with a certificate whose metrics listen on a free loopback port."""

    def __init__(self, directory, *args, host="127.0.0.1"):
        write_cert(os.path.join(directory, "relay.pem"))
        self.metrics_port = free_port()
        self.address = "%s:%d" % (host, self.metrics_port)
        super().__init__(directory, *args, env=environment(self.address))
        self.wait_for(":: metrics  serving http://%s/metrics\n" % self.address)

    def request(self, raw, timeout=10):
        """Sends raw bytes to the metrics port; returns all it answers."""
        with socket.create_connection(("127.0.0.1", self.metrics_port), timeout=timeout) as s:
            s.sendall(raw)
            return read_all(s)

    def scrape(self):
        """The exposition, parsed: {'name{labels}': value}."""
        with urllib.request.urlopen("http://%s/metrics" % self.address, timeout=10) as r:
            assert r.status == 200
            assert r.headers["Content-Type"] == "text/plain; version=0.0.4; charset=utf-8"
            text = r.read().decode()
        return {m.group(1): float(m.group(2))
                for m in re.finditer(r"^([a-z_]+(?:\{[^}]*\})?) (\S+)$", text, re.M)}, text


def read_all(s):
    """Everything until the end; a reset (unread bytes at the hub's close)
    ends it as well."""
    data = b""
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk


@pytest.fixture
def metrics_hub(tmp_path):
    started = []

    def start(*args, **kw):
        d = tmp_path / ("hub%d" % len(started))
        d.mkdir()
        h = MetricsHub(str(d), *args, **kw)
        started.append(h)
        return h

    yield start
    for h in started:
        h.stop()
        assert b"Sanitizer" not in bytes(h.err), bytes(h.err).decode(errors="replace")


# ---- the variable ------------------------------------------------------------

@pytest.mark.parametrize("value", [
    "localhost:9100", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:65536", ":9100", "[::1]",
    "::1:9100", "[::1]:x", "127.0.0.1:9100 ", "http://127.0.0.1:9100", "1.2.3.4.5:80",
    "\x01\x7f:1",
])
def test_malformed_address_stops_the_start(tmp_path, value):
    r = Relay(["-p", str(free_port()), "-c", "1"], tmp_path, environment(value))
    r.proc.wait(20)
    code = r.stop()
    out = bytes(r.out).decode(errors="replace")
    shown = re.sub(r"[^\x20-\x7e]", "?", value)
    assert code == 2, out
    assert out.endswith('!! RELAYHUB_METRICS: "%s" is not ADDRESS:PORT (an IPv4 address or a '
                       'bracketed IPv6 address, a port from 1 to 65535); not started\n' % shown)
    assert ":: bind(" not in out  # the relay's port was never opened


@pytest.mark.parametrize("case", ["taken", "not this machine's"])
def test_address_that_cannot_be_bound_stops_the_start(tmp_path, case):
    port = free_port()
    with socket.socket() as holder:
        if case == "taken":
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            address, why = "127.0.0.1:%d" % holder.getsockname()[1], "Address already in use"
        else:
            address, why = "192.0.2.1:9100", "Cannot assign requested address"
        r = Relay(["-p", str(port), "-c", "1"], tmp_path, environment(address))
        r.proc.wait(20)
    out = bytes(r.out).decode()
    assert r.stop() == 2, out
    assert out.endswith("!! RELAYHUB_METRICS: cannot listen on %s: %s; not started\n"
                        % (address, why))
    assert ":: bind(" not in out
    with socket.socket() as s:  # nor is it open now
        assert s.connect_ex(("127.0.0.1", port)) != 0


def test_unset_or_empty_changes_nothing(tmp_path):
    consoles, threads = {}, {}
    for name, value in (("unset", None), ("empty", ""), ("on", "127.0.0.1:%d" % free_port())):
        d = tmp_path / name
        d.mkdir()
        h = Hub(str(d), "-c", "2", env=environment(value))
        if value:
            h.wait_for(":: metrics  serving")
        threads[name] = h.threads()
        s = socket.create_connection(("127.0.0.1", h.port))
        h.label_of(s.getsockname()[1])
        s.close()
        h.wait_for(".fin  active 00/02\n")
        h.stop()
        consoles[name] = re.sub(r"\d+", "N", h.text)
    assert consoles["empty"] == consoles["unset"]
    assert "metrics" not in consoles["unset"]
    assert threads["empty"] == threads["unset"]
    assert threads["on"] == threads["unset"] + 1
    # the one line more comes right after the listening lines
    head, tail = consoles["unset"].split(LISTENING)
    assert consoles["on"] == head + LISTENING + \
        ":: metrics  serving http://N.N.N.N:N/metrics\n" + tail


# ---- what a scrape reports -------------------------------------------------

def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.skipif(not ipv6_loopback(), reason="no IPv6 loopback")
def test_ipv6_loopback(metrics_hub):
    h = metrics_hub("-c", "3", host="[::1]")
    with socket.create_connection(("::1", h.metrics_port)) as s:
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
        answer = read_all(s)
    assert answer.startswith(b"HTTP/1.1 200 OK\r\n")
    assert b"\nrelayhub_slots 3\n" in answer
    with socket.socket() as s:  # the IPv6 listener only
        assert s.connect_ex(("127.0.0.1", h.metrics_port)) != 0


@pytest.mark.skipif(shutil.which("promtool") is None, reason="promtool is not installed")
def test_counts_of_every_kind_and_promtool_accepts_them(metrics_hub):
    h = metrics_hub("-c", "8")
    kinds = ["RAW", "TLS", "WS", "WSS"]
    sizes = {"RAW": 1000, "TLS": 2000, "WS": 300, "WSS": 4000}

    async def scenario():
        peers = [await Peer.open(h, k) for k in kinds]
        for p in peers:
            await p.send(bytes([0x41]) * sizes[p.kind])
            for q in peers:
                if q is not p:
                    await q.receive(sizes[p.kind])
        values, text = await asyncio.to_thread(h.scrape)
        for p in peers:
            await p.close()
        return values, text

    values, text = asyncio.run(scenario())
    check = subprocess.run(["promtool", "check", "metrics"], input=text.encode(),
                           capture_output=True, timeout=60)
    assert check.returncode == 0, check.stdout + check.stderr
    total = sum(sizes.values())
    for k in kinds:
        assert values['relayhub_clients{kind="%s"}' % k] == 1
        assert values['relayhub_connections_total{kind="%s"}' % k] == 1
        assert values['relayhub_received_bytes_total{kind="%s"}' % k] == sizes[k]
        # each receives what the three others sent
        assert values['relayhub_sent_bytes_total{kind="%s"}' % k] == total - sizes[k]
        assert values['relayhub_protocol_errors_total{kind="%s"}' % k] == 0
    assert values["relayhub_slots"] == 8
    assert values["relayhub_packets_total"] >= 4
    assert values['relayhub_build_info{version="0.1"}'] == 1
    assert values["relayhub_slow_receiver_disconnects_total"] == 0
    assert values["relayhub_vanished_receivers_total"] == 0
    assert all(v == 0 for k, v in values.items() if k.startswith("relayhub_refused_total"))
    assert not any(k.startswith("relayhub_nats_") for k in values)
    assert 1 << 20 < values["process_resident_memory_bytes"] < 1 << 30
    assert values["process_open_fds"] >= 4 + 3  # four clients, two listeners, ...
    assert abs(values["process_start_time_seconds"] - time.time()) < 120
    assert values["process_cpu_seconds_total"] > 0


def test_protocol_errors_and_refusals_are_counted(tmp_path):
    d = tmp_path / "hub"
    d.mkdir()
    mport = free_port()
    env = environment("127.0.0.1:%d" % mport)
    env["RELAYHUB_DENY"] = "127.0.0.2"
    h = Hub(str(d), "-c", "2", env=env)
    h.wait_for(":: metrics  serving")
    # a clean close is no error; an unmasked frame breaks the WebSocket rules
    for frame in (b"\x88\x80abcd", b"\x81\x02hi"):
        s = socket.create_connection(("127.0.0.1", h.port))
        s.sendall(b"GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
        s.settimeout(5)
        assert s.recv(4096).startswith(b"HTTP/1.1 101")
        s.sendall(frame)
        read_all(s)
        s.close()
    for _ in range(3):  # from a denied address
        with socket.create_connection(("127.0.0.1", h.port), source_address=("127.0.0.2", 0)) as r:
            r.settimeout(5)
            assert r.recv(1) == b""
    deadline = time.monotonic() + 10
    while True:
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % mport, timeout=10) as r:
            text = r.read().decode()
        if ('relayhub_protocol_errors_total{kind="WS"} 1\n' in text
                and 'relayhub_refused_total{reason="denied"} 3\n' in text):
            break
        assert time.monotonic() < deadline, text
        time.sleep(0.1)
    assert 'relayhub_connections_total{kind="WS"} 2\n' in text
    h.stop()


# ---- a real Prometheus server ----------------------------------------------

def prometheus_query(port, query):
    url = "http://127.0.0.1:%d/api/v1/query?query=%s" % (port, urllib.request.quote(query))
    with urllib.request.urlopen(url, timeout=10) as r:
        answer = json.load(r)
    assert answer["status"] == "success", answer
    return answer["data"]["result"]


@pytest.mark.skipif(shutil.which("prometheus") is None, reason="prometheus is not installed")
def test_prometheus_reads_back_what_clients_sent(metrics_hub, tmp_path):
    h = metrics_hub("-c", "4")
    web = free_port()
    (tmp_path / "prometheus.yml").write_text(
        "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
        "scrape_configs:\n  - job_name: relayhub\n    static_configs:\n"
        "      - targets: ['%s']\n" % h.address)
    prometheus = subprocess.Popen(
        ["prometheus", "--config.file=%s" % (tmp_path / "prometheus.yml"),
         "--storage.tsdb.path=%s" % (tmp_path / "data"),
         "--web.listen-address=127.0.0.1:%d" % web],
        cwd=tmp_path, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=open(tmp_path / "prometheus.log", "wb"))
    try:
        sent = {"RAW": 0, "WS": 0}

        async def relay_for_a_while():
            a, b = await Peer.open(h, "RAW"), await Peer.open(h, "WS")
            for i in range(40):  # a few seconds, so that scrapes fall in between
                for p, q, n in ((a, b, 1000 + i), (b, a, 500 + i)):
                    await p.send(b"x" * n)
                    sent[p.kind] += n
                    await q.receive(n)
                await asyncio.sleep(0.1)
            return a, b

        async def scenario():
            a, b = await relay_for_a_while()
            deadline = time.monotonic() + 60
            while True:
                try:
                    result = await asyncio.to_thread(prometheus_query, web,
                                                     "relayhub_received_bytes_total")
                except OSError:
                    result = []
                got = {r["metric"]["kind"]: float(r["value"][1]) for r in result}
                if got.get("RAW") == sent["RAW"] and got.get("WS") == sent["WS"]:
                    break
                assert time.monotonic() < deadline, (got, sent, (
                    tmp_path / "prometheus.log").read_text()[-3000:])
                await asyncio.sleep(0.5)
            clients = await asyncio.to_thread(prometheus_query, web,
                                              "sum by (kind) (relayhub_clients)")
            await a.close()
            await b.close()
            return got, clients

        got, clients = asyncio.run(scenario())
        assert got["TLS"] == 0 and got["WSS"] == 0
        assert {r["metric"]["kind"]: float(r["value"][1]) for r in clients} == {
            "RAW": 1, "TLS": 0, "WS": 1, "WSS": 0}
        up = prometheus_query(web, 'up{job="relayhub"}')
        assert [float(r["value"][1]) for r in up] == [1]
    finally:
        prometheus.terminate()
        prometheus.wait(30)


# ---- the metrics port under bad input ---------------------------------------

@pytest.mark.parametrize("request_bytes,status", [
    (b"GET /metrics HTTP/1.1\r\nHost: h\r\n\r\n", b"200 OK"),
    (b"GET /metrics?x=1 HTTP/1.0\r\n\r\n", b"200 OK"),
    (b"GET / HTTP/1.1\r\n\r\n", b"404 Not Found"),
    (b"GET /metrics/x HTTP/1.1\r\n\r\n", b"404 Not Found"),
    (b"POST /metrics HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", b"404 Not Found"),
    (b"HEAD /metrics HTTP/1.1\r\n\r\n", b"200 OK"),
    (b"HEAD / HTTP/1.1\r\n\r\n", b"404 Not Found"),
    (b"GET /metrics\r\n\r\n", b"400 Bad Request"),
    (b"GET /metrics HTTP/9.9\r\n\r\n", b"400 Bad Request"),
    (b"hello\n", b"400 Bad Request"),
    (b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\n", b"400 Bad Request"),
    (b"GET /metrics HTTP/1.1\r\nBad Header\r\n\r\n", b"400 Bad Request"),
    (b"GET /metrics HTTP/1.1\r\nX: \x00\r\n\r\n", b"400 Bad Request"),
])
def test_answers(metrics_hub, request_bytes, status):
    h = metrics_hub("-c", "1")
    answer = h.request(request_bytes)
    assert answer.startswith(b"HTTP/1.1 " + status + b"\r\n"), answer[:200]
    head, body = answer.split(b"\r\n\r\n", 1)
    assert b"\r\nConnection: close\r\n" in head + b"\r\n"
    length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
    if request_bytes.startswith(b"HEAD "):  # the length of what GET would answer, no body
        assert body == b"" and length > 0
    else:
        assert length == len(body)


def test_too_long_or_too_slow_is_closed(metrics_hub):
    h = metrics_hub("-c", "2")
    # 8 KiB with no end of the request: closed, unanswered
    assert h.request(b"GET /metrics HTTP/1.1\r\nX: " + b"a" * 8192) == b""
    # exactly 8 KiB with its end is still taken
    fill = b"X: " + b"a" * (8192 - 23 - 4 - 3) + b"\r\n\r\n"
    assert h.request(b"GET /metrics HTTP/1.1\r\n" + fill).startswith(b"HTTP/1.1 200 OK")
    # a request that never ends is closed about 1 s after its accept
    with socket.create_connection(("127.0.0.1", h.metrics_port)) as s:
        begun = time.monotonic()
        s.sendall(b"GET /metrics HTTP/1.1\r\n")
        s.settimeout(20)
        assert read_all(s) == b""
        assert 0.9 < time.monotonic() - begun < 6
    # so is one that trickles in a byte at a time
    with socket.create_connection(("127.0.0.1", h.metrics_port)) as s:
        begun = time.monotonic()
        with pytest.raises(OSError):
            for b in b"GET /metrics HTTP/1.1\r\nHost: " + b"h" * 100:
                s.sendall(bytes([b]))
                time.sleep(0.1)
        assert time.monotonic() - begun < 6


def test_many_at_once_never_hold_the_relay(metrics_hub):
    h = metrics_hub("-c", "2")
    # idle connections take every scrape place and more wait behind them
    idle = [socket.create_connection(("127.0.0.1", h.metrics_port)) for _ in range(8)]
    answers = []

    def scrape():
        answers.append(h.request(b"GET /metrics HTTP/1.1\r\n\r\n", timeout=30))

    waiting = threading.Thread(target=scrape)
    waiting.start()
    # meanwhile the relay relays at once
    a, b = raw_peer(h), raw_peer(h)
    b.settimeout(2)
    for i in range(20):
        begun = time.monotonic()
        a.sendall(b"ping %02d\n" % i)
        assert b.recv(100) == b"ping %02d\n" % i
        assert time.monotonic() - begun < 0.5
    # the idle ones are closed after their time; the waiting scrape is answered
    waiting.join(40)
    assert answers and answers[0].startswith(b"HTTP/1.1 200 OK"), answers
    for s in idle:
        s.close()
    # a flood of garbage from many clients at once leaves it answering
    def garbage():
        try:
            h.request(os.urandom(3000) + b"\n\n", timeout=20)
        except OSError:
            pass
    flood = [threading.Thread(target=garbage) for _ in range(50)]
    for t in flood:
        t.start()
    for t in flood:
        t.join(60)
    assert h.request(b"GET /metrics HTTP/1.1\r\n\r\n").startswith(b"HTTP/1.1 200 OK")
    a.sendall(b"still\n")
    assert b.recv(100) == b"still\n"
    a.close()
    b.close()
    assert h.proc.poll() is None


# Idle connections that come back as soon as they are closed, from a process
# of their own: 60 of them, and a count of how often they were closed.
RECONNECTING = r'''
import selectors, socket, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
sel = selectors.DefaultSelector()
def one():
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    sel.register(s, selectors.EVENT_READ)
for _ in range(n):
    one()
print("ready", flush=True)
closed = 0
while True:
    for key, _ in sel.select():
        try:
            data = key.fileobj.recv(4096)
        except OSError:
            data = b""
        if not data:
            sel.unregister(key.fileobj)
            key.fileobj.close()
            closed += 1
            print("closed", closed, flush=True)
            one()
'''


def test_idle_reconnecting_connections_never_starve_a_scrape(metrics_hub):
    h = metrics_hub("-c", "1")
    idle = subprocess.Popen([sys.executable, "-c", RECONNECTING, str(h.metrics_port), "60"],
                            stdout=subprocess.PIPE, text=True)
    try:
        assert idle.stdout.readline() == "ready\n"
        for _ in range(5):
            begun = time.monotonic()
            for method in (b"GET", b"HEAD"):
                answer = h.request(method + b" /metrics HTTP/1.1\r\n\r\n", timeout=5)
                assert answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:100]
            assert time.monotonic() - begun < 1.0
        # they were there all along: each scrape made idle ones give way
        line = idle.stdout.readline()
        assert line.startswith("closed "), line
    finally:
        idle.kill()
        idle.wait()


def test_rooms_gauge_only_with_rooms(tmp_path):
    """relayhub_rooms counts the rooms that hold a client, and only appears
    while clients choose rooms."""
    d = tmp_path / "hub"
    d.mkdir()
    mport = free_port()
    env = environment("127.0.0.1:%d" % mport)
    env["RELAYHUB_ROOMS"] = "path"
    h = Hub(str(d), "-c", "4", env=env)
    h.wait_for(":: metrics  serving")

    def rooms():
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % mport, timeout=10) as r:
            m = re.search(r"^relayhub_rooms (\d+)$", r.read().decode(), re.M)
        return int(m.group(1))

    assert rooms() == 0
    clients = []
    for path in (b"/a", b"/b", b"/a/"):  # "/a/" is the room "/a"
        s = socket.create_connection(("127.0.0.1", h.port))
        s.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\n"
                  b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  b"Sec-WebSocket-Version: 13\r\n\r\n")
        s.settimeout(5)
        assert s.recv(4096).startswith(b"HTTP/1.1 101")
        clients.append(s)
    deadline = time.monotonic() + 10
    while rooms() != 2:
        assert time.monotonic() < deadline
        time.sleep(0.1)
    for s in clients:
        s.close()
    while rooms() != 0:
        assert time.monotonic() < deadline
        time.sleep(0.1)
    h.stop()
