"""Who may come in: address rules, the per-address limit, WebSocket origins, a
shared token, client certificates and TLS only, against the real binary with
independent clients bound to several loopback addresses (127.0.0.2, ...), a
real browser, openssl s_client, and the console an operator reads."""
import asyncio
import contextlib
import functools
import http.server
import json
import os
import pathlib
import re
import shutil
import socket
import ssl
import subprocess
import threading
import time
import urllib.parse

import pytest
import websockets

from conftest import Relay, run_relay, write_cert
from hub import Hub, free_port
from test_browser import OPEN
from test_hostile import reply_of
from test_relay import masked, recv_exact

RULES = ("RELAYHUB_ALLOW", "RELAYHUB_DENY", "RELAYHUB_PER_ADDRESS", "RELAYHUB_ORIGINS",
         "RELAYHUB_TOKEN_FILE", "RELAYHUB_CLIENT_CA", "RELAYHUB_TLS_ONLY")
TOKEN = "s3cr3t-Tok3n_7fA9zQ2LmN8pR4sV6wY0"
FORBIDDEN = b"HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"
UNAUTHORIZED = (b"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer\r\n"
                b"Connection: close\r\nContent-Length: 0\r\n\r\n")
ACCEPT = b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
REFUSED = re.compile(r"!! refused (\d+) (connections?) in 1 s: (.+?) \(latest ([^)]+)\)\n")
LISTENING = ":: waiting for client connection...\n\n"


def ws_request(target="/", headers=()):
    return (b"GET %s HTTP/1.1\r\nHost: relay\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
            % target.encode() + b"".join(h.encode() + b"\r\n" for h in headers) + b"\r\n")


def draft76_request(origin):
    return (b"GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nUpgrade: WebSocket\r\n"
            b"Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nOrigin: " + origin.encode() +
            b"\r\n\r\n^n:ds[4U")


def env_with(rules):
    """This environment without any admission rule, then `rules` on top."""
    env = {k: v for k, v in os.environ.items() if k not in RULES}
    env.update(rules)
    return env


@pytest.fixture(scope="module")
def cert(tmp_path_factory):
    path, _ = write_cert(tmp_path_factory.mktemp("cert") / "relay.pem")
    return path


def start_hub(directory, cert, rules, *args):
    os.makedirs(directory, exist_ok=True)
    shutil.copy(cert, os.path.join(directory, "relay.pem"))
    return Hub(str(directory), *args, env=env_with(rules))


@pytest.fixture
def admit(tmp_path, cert):
    """admit(rules, *args) starts a relay with a certificate and these rules;
    each is stopped when the test ends."""
    started = []

    def start(rules, *args):
        h = start_hub(tmp_path / ("hub%d" % len(started)), cert, rules, *args)
        started.append(h)
        return h

    yield start
    for h in started:
        h.stop()


@pytest.fixture(scope="module")
def token_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("token") / "token"
    path.write_text(TOKEN + "\n")
    return path


@contextlib.contextmanager
def module_hub(tmp_path_factory, cert, rules):
    h = start_hub(tmp_path_factory.mktemp("hub"), cert, rules)
    try:
        yield h
    finally:
        h.stop()


# ---- clients and what the relay shows of them ---------------------------------

def tcp(hub, addr="127.0.0.1"):
    """A plain connection from a loopback address (::1 reaches a relay that
    listens on ::)."""
    six = ":" in addr
    s = socket.socket(socket.AF_INET6 if six else socket.AF_INET)
    s.bind((addr, 0))
    s.settimeout(10)
    s.connect(("::1" if six else "127.0.0.1", hub.port))
    return s


def shown(addr):
    """An address as the console shows it."""
    return "[%s]" % addr if ":" in addr else addr


def client_context(cert=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if cert:
        ctx.load_cert_chain(*cert)
    return ctx


def tls(hub, addr="127.0.0.1", cert=None):
    return client_context(cert).wrap_socket(tcp(hub, addr), server_hostname="localhost")


def send(s, data):
    """Sends what it can: the relay may already have closed a refused client."""
    try:
        s.sendall(data)
    except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
        pass


def read_to_end(s, timeout=5.0):
    """All the relay sends until it closes the connection; None when it is
    still open after `timeout`."""
    s.settimeout(timeout)
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk
    except socket.timeout:
        return None
    except (ConnectionResetError, ssl.SSLError):
        return data


def silent(s, wait=0.4):
    """True when nothing arrives and the connection stays open."""
    s.settimeout(wait)
    try:
        s.recv(1)
        return False
    except socket.timeout:
        return True
    except (ConnectionResetError, ssl.SSLError):
        return False


def syn_line(addr, port, *_):
    return re.compile(r"\r:: SYN from %s:%d  :: server_(\d\d)\.working  active (\d\d)/(\d\d)  "
                      r"(?:\n\tInvalid or unsupported WebSocket handshake from the client!\n)?"
                      r"(RAW|TLS|WSS|WS)\n" % (re.escape(shown(addr)), port))


def kind_of(hub, s):
    """The kind label of an admitted connection, given as a socket or its
    local (address, port); fails when none comes."""
    addr, port = (s if isinstance(s, tuple) else s.getsockname())[:2]
    return hub.wait_for(syn_line(addr, port)).group(4)


def admitted(hub, addr="127.0.0.1", hello=b"", secure=False, kind=None):
    s = tls(hub, addr) if secure else tcp(hub, addr)
    if hello:
        s.sendall(hello)
    assert kind_of(hub, s) == (kind or ("TLS" if secure else "RAW"))
    return s


def refusals(text, reason, address=None):
    """The sum of the counts of the refusal lines for a reason (and its latest address)."""
    total = 0
    for m in REFUSED.finditer(text):
        assert (m.group(1) == "1") == (m.group(2) == "connection"), m.group(0)
        if m.group(3) == reason and address in (None, m.group(4)):
            total += int(m.group(1))
    return total


def wait_refused(hub, reason, address=None, at_least=1, start=0, timeout=6.0):
    """Waits for refusal lines of a reason after text offset start; returns their sum."""
    deadline = time.monotonic() + timeout
    while (n := refusals(hub.text[start:], reason, address)) < at_least:
        assert time.monotonic() < deadline, "no %r refusal for %s:\n%s" % (
            reason, address, hub.text[start:])
        time.sleep(0.05)
    return n


def never_shown(hub, addr, start=0):
    """No SYN, label or fin line names the address after `start`."""
    assert "SYN from %s:" % shown(addr) not in hub.text[start:], hub.text[start:]


# ---- start: the lines, and malformed values ------------------------------------

def test_start_lines_in_order_and_the_token_never_shown(tmp_path, cert, token_file, cas):
    ca = cas[0][0]
    h = start_hub(tmp_path / "hub", cert, {
        "RELAYHUB_ALLOW": "127.0.0.0/8, ::1", "RELAYHUB_DENY": "10.0.0.0/8",
        "RELAYHUB_PER_ADDRESS": "3", "RELAYHUB_ORIGINS": "http://a.example, null",
        "RELAYHUB_TOKEN_FILE": str(token_file), "RELAYHUB_CLIENT_CA": str(ca),
        "RELAYHUB_TLS_ONLY": "1"})
    try:
        block = (":: admit  allow list: 2 entries\n"
                 ":: admit  deny list: 1 entry\n"
                 ":: admit  at most 3 connections per address\n"
                 ":: admit  WebSocket origins: 2 entries\n"
                 ":: admit  token from %s\n"
                 ":: admit  client certificates from CAs in %s\n"
                 ":: admit  TLS and WSS clients only\n" % (token_file, ca))
        assert block in h.text
        assert h.text.index(block) < h.text.index(":: bind(")
        # TLS only: the bind line names what is served.
        assert ":: bind(0.0.0.0:%d)  TLS WSS  max connections: 32\n" % h.port in h.text
    finally:
        h.stop()
    assert TOKEN.encode() not in bytes(h.out) + bytes(h.err)


def test_each_rule_alone_prints_only_its_line(admit, token_file):
    lines = [
        ("RELAYHUB_ALLOW", "127.0.0.1", ":: admit  allow list: 1 entry\n"),
        ("RELAYHUB_ALLOW", ",".join("10.0.%d.%d" % (i // 256, i % 256) for i in range(256)),
         ":: admit  allow list: 256 entries\n"),
        ("RELAYHUB_DENY", " 10.0.0.0/8 , 2001:db8::/32 ,192.0.2.7 ", ":: admit  deny list: 3 entries\n"),
        ("RELAYHUB_PER_ADDRESS", "32", ":: admit  at most 32 connections per address\n"),
        ("RELAYHUB_ORIGINS", "https://*.example.org:8443", ":: admit  WebSocket origins: 1 entry\n"),
        ("RELAYHUB_ORIGINS", "http://" + "a" * 248, ":: admit  WebSocket origins: 1 entry\n"),
        ("RELAYHUB_TOKEN_FILE", str(token_file), ":: admit  token from %s\n" % token_file),
        ("RELAYHUB_TLS_ONLY", "1", ":: admit  TLS and WSS clients only\n"),
    ]
    for name, value, line in lines:
        h = admit({name: value})
        assert re.findall(r":: admit  .*\n", h.text) == [line], (name, h.text)
        h.stop()


BAD_LINE = {
    "RELAYHUB_ALLOW": '!! RELAYHUB_ALLOW: "%s" is not an IPv4 or IPv6 address or CIDR block; not started',
    "RELAYHUB_DENY": '!! RELAYHUB_DENY: "%s" is not an IPv4 or IPv6 address or CIDR block; not started',
    "RELAYHUB_PER_ADDRESS": '!! RELAYHUB_PER_ADDRESS: "%s" is not a number from 1 to 32; not started',
    "RELAYHUB_ORIGINS": '!! RELAYHUB_ORIGINS: "%s" is not an origin (scheme://host[:port], *.host or null); '
                        'not started',
    "RELAYHUB_TLS_ONLY": '!! RELAYHUB_TLS_ONLY: "%s" is not 1; not started',
}
TOKEN_WRONG = "!! RELAYHUB_TOKEN_FILE: the token in {d}/token must be 16 to 256 visible ASCII characters; not started"
CA_WRONG = "!! RELAYHUB_CLIENT_CA: cannot load CA certificates from {d}/%s; not started"

# (variable, value, files to write as {name: bytes}, the line; {d}: the test's folder)
MALFORMED = [
    ("RELAYHUB_ALLOW", "127.0.0.256", None, None),
    ("RELAYHUB_ALLOW", "127.0.0.1,bogus", None, BAD_LINE["RELAYHUB_ALLOW"] % "bogus"),
    ("RELAYHUB_ALLOW", "10.0.0.0/33", None, None),
    ("RELAYHUB_ALLOW", "10.0.0.0/", None, None),
    ("RELAYHUB_ALLOW", "10.0.0.1\x01", None, BAD_LINE["RELAYHUB_ALLOW"] % "10.0.0.1?"),
    ("RELAYHUB_ALLOW", "1" * 100, None, BAD_LINE["RELAYHUB_ALLOW"] % ("1" * 64)),
    ("RELAYHUB_DENY", "::1/129", None, None),
    ("RELAYHUB_DENY", "2001:db8:::1", None, None),
    ("RELAYHUB_DENY", "10.0.0.1/8x", None, None),
    ("RELAYHUB_PER_ADDRESS", "0", None, None),
    ("RELAYHUB_PER_ADDRESS", "33", None, None),
    ("RELAYHUB_PER_ADDRESS", "-1", None, None),
    ("RELAYHUB_PER_ADDRESS", "4x", None, None),
    ("RELAYHUB_PER_ADDRESS", "four", None, None),
    ("RELAYHUB_ORIGINS", "example.com", None, None),
    ("RELAYHUB_ORIGINS", "http://", None, None),
    ("RELAYHUB_ORIGINS", "http://a.example,ftp:/b.example", None, BAD_LINE["RELAYHUB_ORIGINS"] % "ftp:/b.example"),
    ("RELAYHUB_ORIGINS", "1http://a.example", None, None),
    ("RELAYHUB_ORIGINS", "http://a.example:port", None, None),
    ("RELAYHUB_ORIGINS", "http://" + "a" * 300, None, BAD_LINE["RELAYHUB_ORIGINS"] % ("http://" + "a" * 57)),
    ("RELAYHUB_TOKEN_FILE", "{d}/missing", None,
     "!! RELAYHUB_TOKEN_FILE: cannot read {d}/missing: No such file or directory; not started"),
    ("RELAYHUB_TOKEN_FILE", "{d}", None,
     "!! RELAYHUB_TOKEN_FILE: cannot read {d}: Is a directory; not started"),
    ("RELAYHUB_TOKEN_FILE", "{d}/token", {"token": b""}, TOKEN_WRONG),
    ("RELAYHUB_TOKEN_FILE", "{d}/token", {"token": b"a" * 15 + b"\n"}, TOKEN_WRONG),
    ("RELAYHUB_TOKEN_FILE", "{d}/token", {"token": b"a" * 257}, TOKEN_WRONG),
    ("RELAYHUB_TOKEN_FILE", "{d}/token", {"token": b"two words token here"}, TOKEN_WRONG),
    ("RELAYHUB_TOKEN_FILE", "{d}/token", {"token": b"a" * 20 + b"\n\n"}, TOKEN_WRONG),
    ("RELAYHUB_TOKEN_FILE", "{d}/token", {"token": b"a" * 20 + b"\xc3\xa9"}, TOKEN_WRONG),
    ("RELAYHUB_CLIENT_CA", "{d}/missing.pem", None, CA_WRONG % "missing.pem"),
    ("RELAYHUB_CLIENT_CA", "{d}/junk.pem", {"junk.pem": b"not a certificate\n"}, CA_WRONG % "junk.pem"),
    ("RELAYHUB_TLS_ONLY", "0", None, None),
    ("RELAYHUB_TLS_ONLY", "yes", None, None),
    ("RELAYHUB_TLS_ONLY", "11", None, None),
]


@pytest.mark.parametrize("name, value, files, line", MALFORMED,
                         ids=["%s=%s" % (c[0][9:], c[1][:20]) for c in MALFORMED])
def test_malformed_value_ends_before_listening(tmp_path, name, value, files, line):
    for f, content in (files or {}).items():
        (tmp_path / f).write_bytes(content)
    value = value.replace("{d}", str(tmp_path))
    line = (line or BAD_LINE[name] % value).replace("{d}", str(tmp_path))
    port = free_port()
    r = run_relay(["-p", str(port)], cwd=tmp_path, env=env_with({name: value}))
    out = r.stdout.decode(errors="replace")
    assert r.returncode == 2, out
    assert line + "\n" in out
    assert [x for x in out.splitlines() if x.startswith("!! ")] == [line]
    assert ":: bind(" not in out and "waiting for client" not in out
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=5).close()


# ---- addresses ------------------------------------------------------------------

# (rules, addresses admitted, (address, reason) refused)
ADDRESS_CASES = [
    ({"RELAYHUB_ALLOW": "127.0.0.2"}, ["127.0.0.2"], [("127.0.0.3", "address not allowed")]),
    ({"RELAYHUB_ALLOW": " 10.0.0.0/8 , 127.0.0.0/30 ,::1 "}, ["127.0.0.2", "127.0.0.3"],
     [("127.0.0.4", "address not allowed"), ("127.0.1.2", "address not allowed")]),
    ({"RELAYHUB_DENY": "127.0.0.3"}, ["127.0.0.2", "127.0.0.4"], [("127.0.0.3", "denied address")]),
    ({"RELAYHUB_DENY": "127.0.0.0/24"}, ["127.0.1.2"], [("127.0.0.2", "denied address")]),
    ({"RELAYHUB_ALLOW": "127.0.0.0/8", "RELAYHUB_DENY": "127.0.0.3/32,2001:db8::/32"},
     ["127.0.0.2"], [("127.0.0.3", "denied address")]),
    ({"RELAYHUB_ALLOW": "127.0.0.3,127.0.0.4", "RELAYHUB_DENY": "127.0.0.3"}, ["127.0.0.4"],
     [("127.0.0.3", "denied address"), ("127.0.0.2", "address not allowed")]),
    ({"RELAYHUB_ALLOW": "0.0.0.0/0", "RELAYHUB_DENY": "127.0.0.5"}, ["127.0.0.2"],
     [("127.0.0.5", "denied address")]),
    ({"RELAYHUB_ALLOW": "127.0.0.2", "RELAYHUB_DENY": "0.0.0.0/0"}, [],
     [("127.0.0.2", "denied address")]),
    # on a dual-stack listener IPv4 clients are matched, and shown, as IPv4
    ({"RELAYHUB_LISTEN": "::", "RELAYHUB_ALLOW": "127.0.0.2"}, ["127.0.0.2"],
     [("::1", "address not allowed"), ("127.0.0.3", "address not allowed")]),
    ({"RELAYHUB_LISTEN": "::", "RELAYHUB_ALLOW": "::1, 127.0.0.0/30"}, ["::1", "127.0.0.2"],
     [("127.0.0.5", "address not allowed")]),
    ({"RELAYHUB_LISTEN": "::", "RELAYHUB_DENY": "127.0.0.0/8"}, ["::1"],
     [("127.0.0.2", "denied address")]),
]


@pytest.mark.parametrize("rules, admits, refuses", ADDRESS_CASES,
                         ids=["allow-one", "allow-blocks", "deny-one", "deny-block",
                              "deny-beats-allow-block", "deny-beats-allow-entry",
                              "allow-all", "deny-all", "dual-allow-v4", "dual-allow-both",
                              "dual-deny-v4"])
def test_address_rules(admit, rules, admits, refuses):
    h = admit(rules, "-c", "8")
    for name, value in rules.items():
        if name == "RELAYHUB_LISTEN":
            continue
        n = len(value.split(","))
        what = "allow" if name == "RELAYHUB_ALLOW" else "deny"
        assert ":: admit  %s list: %d %s\n" % (what, n, "entry" if n == 1 else "entries") in h.text
    inside = [admitted(h, a) for a in admits]
    start = len(h.text)
    for addr, reason in refuses:
        r = tcp(h, addr)
        send(r, b"from a refused client")
        if inside:
            # what others send never reaches it, and what it sent reaches no one
            speaker = admitted(h, admits[-1], hello=b"to all")
            assert recv_exact(inside[0], 6) == b"to all"
            assert silent(inside[0])
            speaker.close()
        assert read_to_end(r) == b""
        assert wait_refused(h, reason, shown(addr), start=start) >= 1
        never_shown(h, addr, start)
        r.close()
    for s in inside:
        s.close()


def test_per_address_limit_on_a_dual_stack_listener(admit):
    h = admit({"RELAYHUB_LISTEN": "::", "RELAYHUB_PER_ADDRESS": "1"}, "-c", "8")
    # The first client sends only once the second is in: what it sent
    # before would reach whoever is admitted when the relay reads it.
    six = admitted(h, "::1")
    four = admitted(h, "127.0.0.2", hello=b"four")
    assert recv_exact(six, 4) == b"four"
    six.sendall(b"six")
    assert recv_exact(four, 3) == b"six"
    start = len(h.text)
    for addr in ("::1", "127.0.0.2"):
        extra = tcp(h, addr)
        assert read_to_end(extra) == b""
        assert wait_refused(h, "per-address limit 1", shown(addr), start=start) >= 1
        never_shown(h, addr, start)
        extra.close()
    # other addresses of either family are still admitted
    other = admitted(h, "127.0.0.3", hello=b"other")
    assert recv_exact(six, 5) == b"other" and recv_exact(four, 5) == b"other"
    for s in (six, four, other):
        s.close()


def test_per_address_limit(admit):
    h = admit({"RELAYHUB_PER_ADDRESS": "2"}, "-c", "8")
    assert ":: admit  at most 2 connections per address\n" in h.text
    a = admitted(h, "127.0.0.2")
    b = admitted(h, "127.0.0.2")
    start = len(h.text)
    third = tcp(h, "127.0.0.2")
    send(third, b"third")
    assert read_to_end(third) == b""
    assert wait_refused(h, "per-address limit 2", "127.0.0.2", start=start) == 1
    never_shown(h, "127.0.0.2", start)
    # another address is still admitted and relays; the third one's bytes went nowhere
    other = admitted(h, "127.0.0.3", hello=b"from .3")
    assert recv_exact(a, 7) == b"from .3" and recv_exact(b, 7) == b"from .3"
    assert silent(a) and silent(other)
    # a slot handed back counts no more against its address
    slot = h.wait_for(syn_line(*a.getsockname())).group(1)
    a.close()
    h.wait_for(":: server_%s.fin  " % slot, start=start)
    again = admitted(h, "127.0.0.2", hello=b"again")
    assert recv_exact(other, 5) == b"again"
    for s in (b, third, other, again):
        s.close()


def test_refusal_lines_count_per_reason_without_other_lines(admit):
    h = admit({"RELAYHUB_PER_ADDRESS": "1", "RELAYHUB_DENY": "127.0.0.9"})
    keep = admitted(h, "127.0.0.2")
    start = len(h.text)
    refused = [tcp(h, "127.0.0.2") for _ in range(3)] + [tcp(h, "127.0.0.9")]
    for r in refused:
        assert read_to_end(r) == b""
        r.close()
    wait_refused(h, "per-address limit 1", at_least=3, start=start)
    wait_refused(h, "denied address", at_least=1, start=start)
    time.sleep(1.5)  # a reporter round later the sums still hold
    text = h.text[start:]
    assert refusals(text, "per-address limit 1") == 3
    assert refusals(text, "per-address limit 1", "127.0.0.2") >= 1
    assert refusals(text, "denied address", "127.0.0.9") == 1
    # a refusal prints nothing else: no SYN, no label, no fin
    assert "SYN from" not in text and ".fin  " not in text
    assert "!! refused 1 connection in 1 s: denied address (latest 127.0.0.9)\n" in text
    keep.close()


def test_refusal_line_never_splits_an_open_syn_line(admit):
    """With only address rules on, a connection still in admission shows no
    SYN line yet, and a refusal reported meanwhile cannot cut its line."""
    h = admit({"RELAYHUB_PER_ADDRESS": "1"})
    keep = admitted(h, "127.0.0.2", hello=b"keep")
    start = len(h.text)
    w = tcp(h, "127.0.0.3")
    request = ws_request().split(b"\r\n")
    w.sendall(request[0] + b"\r\n")  # in admission until the request is whole
    refused = tcp(h, "127.0.0.2")
    assert read_to_end(refused) == b""
    # a header line at a time, well within each read's wait, until the
    # refusal has been reported while the request is still open
    lines = request[1:-2] + [b"X-Slow-%d: %d" % (i, i) for i in range(1000)]
    while not refusals(h.text[start:], "per-address limit 1", "127.0.0.2"):
        w.sendall(lines.pop(0) + b"\r\n")
        time.sleep(0.05)
    syn = "SYN from 127.0.0.3:%d " % w.getsockname()[1]
    assert syn not in h.text[start:]
    w.sendall(b"".join(line + b"\r\n" for line in lines if not line.startswith(b"X-")) +
              b"\r\n")
    assert ACCEPT in reply_of(w)
    h.wait_for(syn_line(*w.getsockname()), start=start, timeout=5)  # the label on its own line
    text = h.text[start:]
    assert text.index("!! refused") < text.index(syn)
    assert all(text[m.start() - 1] == "\n" for m in REFUSED.finditer(text)), text
    for s in (keep, w, refused):
        s.close()


# ---- WebSocket origins -----------------------------------------------------------

ORIGINS = "http://allowed.example, https://*.apps.example:8443"


@pytest.fixture(scope="module")
def origin_hub(tmp_path_factory, cert):
    with module_hub(tmp_path_factory, cert, {"RELAYHUB_ORIGINS": ORIGINS}) as h:
        yield h


@pytest.fixture(scope="module")
def null_hub(tmp_path_factory, cert):
    with module_hub(tmp_path_factory, cert, {"RELAYHUB_ORIGINS": "null,http://allowed.example"}) as h:
        yield h


ORIGIN_CASES = [
    ("origin_hub", "http://allowed.example", True),
    ("origin_hub", "HTTP://Allowed.EXAMPLE", True),
    ("origin_hub", None, True),
    ("origin_hub", "https://chat.apps.example:8443", True),
    ("origin_hub", "http://allowed.example:80", False),
    ("origin_hub", "https://allowed.example", False),
    ("origin_hub", "http://evil.example", False),
    ("origin_hub", "http://allowed.example.evil.example", False),
    ("origin_hub", "https://apps.example:8443", False),
    ("origin_hub", "https://chat.apps.example", False),
    ("origin_hub", "https://chatapps.example:8443", False),
    ("origin_hub", "https://chat.apps.example:84430", False),
    ("origin_hub", "null", False),
    ("null_hub", "null", True),
    ("null_hub", "http://allowed.example", True),
    ("null_hub", "http://evil.example", False),
]


@pytest.mark.parametrize("scheme", ["ws", "wss"])
@pytest.mark.parametrize("which, origin, allowed", ORIGIN_CASES,
                         ids=["%s:%s" % (c[0][:-4], c[1]) for c in ORIGIN_CASES])
def test_origin_list_with_websockets(request, which, origin, allowed, scheme):
    h = request.getfixturevalue(which)
    addr = "127.0.1.%d" % (ORIGIN_CASES.index((which, origin, allowed)) + 10)
    start = len(h.text)

    async def scenario():
        c = await websockets.connect(
            "%s://127.0.0.1:%d/" % (scheme, h.port), origin=origin, local_addr=(addr, 0),
            ssl=client_context() if scheme == "wss" else None, ping_interval=None)
        kind = await asyncio.to_thread(kind_of, h, c.local_address)
        await c.close()
        return kind

    if allowed:
        assert asyncio.run(scenario()) == scheme.upper()
    else:
        with pytest.raises(websockets.exceptions.InvalidStatusCode) as refused:
            asyncio.run(scenario())
        assert refused.value.status_code == 403
        assert wait_refused(h, "origin not allowed", addr, start=start) >= 1
        never_shown(h, addr, start)


@pytest.mark.parametrize("secure", [False, True], ids=["ws", "wss"])
@pytest.mark.parametrize("version", ["rfc6455", "draft76"])
def test_foreign_origin_gets_exactly_403_and_is_never_relayed(origin_hub, version, secure):
    h = origin_hub
    r = admitted(h, "127.0.0.2", hello=b"receiver")
    start = len(h.text)
    if version == "rfc6455":
        good = ws_request(headers=["Origin: http://allowed.example"])
        bad = ws_request(headers=["Origin: http://evil.example"]) + masked(0x1, b"smuggled")
    else:
        good = draft76_request("http://allowed.example")
        bad = draft76_request("http://evil.example") + b"\x00smuggled\xff"
    s = tls(h, "127.0.0.3") if secure else tcp(h, "127.0.0.3")
    s.sendall(bad)
    assert read_to_end(s) == FORBIDDEN
    assert silent(r)
    assert wait_refused(h, "origin not allowed", "127.0.0.3", start=start) >= 1
    never_shown(h, "127.0.0.3", start)
    # the same request from a listed origin is taken
    s = tls(h, "127.0.0.4") if secure else tcp(h, "127.0.0.4")
    s.sendall(good)
    reply = reply_of(s)
    assert reply.startswith(b"HTTP/1.1 101 "), reply
    assert kind_of(h, s) == ("WSS" if secure else "WS")
    s.close()
    r.close()


# ---- the token -----------------------------------------------------------------

@pytest.fixture(scope="module")
def token_hub(tmp_path_factory, cert, token_file):
    rules = {"RELAYHUB_TOKEN_FILE": str(token_file), "RELAYHUB_ORIGINS": "http://allowed.example"}
    with module_hub(tmp_path_factory, cert, rules) as h:
        yield h
        assert TOKEN.encode() not in bytes(h.out) + bytes(h.err)


def pct(text):
    return "".join("%%%02X" % ord(c) for c in text)


# (name, request target, extra headers, admitted or the refusal's status)
WS_TOKEN_CASES = [
    ("bearer", "/", ["Authorization: Bearer " + TOKEN], True),
    ("bearer-lower", "/", ["authorization: bearer " + TOKEN], True),
    ("bearer-upper", "/", ["Authorization: BEARER " + TOKEN], True),
    ("query", "/?token=" + TOKEN, [], True),
    ("query-last", "/chat?room=1&token=" + TOKEN, [], True),
    ("query-encoded", "/?token=" + pct(TOKEN[:3]) + TOKEN[3:], [], True),
    ("query-first", "/?token=" + TOKEN + "&x=1", [], True),
    ("listed-origin", "/", ["Origin: http://allowed.example", "Authorization: Bearer " + TOKEN], True),
    ("missing", "/", [], 401),
    ("wrong", "/", ["Authorization: Bearer wrong-token-0123456789"], 401),
    ("prefix", "/", ["Authorization: Bearer " + TOKEN[:-1]], 401),
    ("longer", "/", ["Authorization: Bearer " + TOKEN + "x"], 401),
    ("basic", "/", ["Authorization: Basic " + TOKEN], 401),
    ("no-scheme", "/", ["Authorization: " + TOKEN], 401),
    ("query-prefix", "/?token=" + TOKEN[:-1], [], 401),
    ("other-parameter", "/?xtoken=" + TOKEN, [], 401),
    ("query-empty", "/?token=", [], 401),
    ("in-path", "/" + TOKEN, [], 401),
    ("other-header", "/", ["X-Token: " + TOKEN], 401),
    ("foreign-origin", "/", ["Origin: http://evil.example", "Authorization: Bearer " + TOKEN], 403),
]


@pytest.mark.parametrize("name, target, headers, outcome", WS_TOKEN_CASES,
                         ids=[c[0] for c in WS_TOKEN_CASES])
def test_websocket_token_exact_replies(token_hub, name, target, headers, outcome):
    h = token_hub
    addr = "127.0.2.%d" % ([c[0] for c in WS_TOKEN_CASES].index(name) + 10)
    r = admitted(h, "127.0.0.2", hello=TOKEN.encode() + b"\n")
    start = len(h.text)
    s = tcp(h, addr)
    s.sendall(ws_request(target, headers) + masked(0x1, b"first frame"))
    if outcome is True:
        assert ACCEPT in reply_of(s)
        assert kind_of(h, s) == "WS"
        assert recv_exact(r, 11) == b"first frame"
    else:
        assert read_to_end(s) == (FORBIDDEN if outcome == 403 else UNAUTHORIZED)
        assert silent(r)
        reason = "origin not allowed" if outcome == 403 else "missing or wrong token"
        assert wait_refused(h, reason, addr, start=start) >= 1
        never_shown(h, addr, start)
    s.close()
    r.close()
    assert TOKEN not in h.text


@pytest.mark.parametrize("scheme", ["ws", "wss"])
@pytest.mark.parametrize("how", ["header", "query", "wrong", "missing"])
def test_websockets_client_presents_the_token(token_hub, scheme, how):
    h = token_hub
    uri = "%s://127.0.0.1:%d/" % (scheme, h.port)
    headers = {}
    if how == "header":
        headers["Authorization"] = "Bearer " + TOKEN
    elif how == "query":
        uri += "?token=" + urllib.parse.quote(TOKEN)
    elif how == "wrong":
        headers["Authorization"] = "Bearer " + TOKEN[::-1]

    async def scenario():
        r = admitted(h, hello=TOKEN.encode() + b"\n")
        try:
            c = await websockets.connect(uri, extra_headers=headers, ping_interval=None,
                                         ssl=client_context() if scheme == "wss" else None)
            await c.send("hello from websockets")
            got = await asyncio.to_thread(recv_exact, r, 21)
            await c.close()
            return 101, got
        except websockets.exceptions.InvalidStatusCode as e:
            return e.status_code, await asyncio.to_thread(silent, r)
        finally:
            r.close()

    status, got = asyncio.run(scenario())
    if how in ("header", "query"):
        assert (status, got) == (101, b"hello from websockets")
    else:
        assert (status, got) == (401, True)


# (what the client sends, with pauses as numbers of seconds; what the others then
# get; None: the connection is closed and nothing it sent reaches anyone; 403:
# the same after that answer, as the hub's origin rule keeps browsers to WebSocket)
LINE = TOKEN.encode()
STREAM_TOKEN_CASES = [
    ("lf", [LINE + b"\nafter"], b"after"),
    ("crlf", [LINE + b"\r\nafter"], b"after"),
    ("line-alone", [LINE + b"\n", 0.2, b"after"], b"after"),
    ("line-split", [LINE[:5], 0.1, LINE[5:] + b"\n", 0.1, b"after"], b"after"),
    ("after-failed-handshake", [b"GET / HTTP/1.1\r\nHost: x\r\n\r\n" + LINE + b"\nafter"], 403),
    ("wrong", [TOKEN[::-1].encode() + b"\nafter"], None),
    ("trailing-space", [LINE + b" \nafter"], None),
    ("prefix", [LINE[:-1] + b"\nafter"], None),
    ("late", [LINE[:5], 1.0, LINE[5:] + b"\nafter"], None),
    ("silent", [2.5, LINE + b"\nafter"], None),
    ("over-long", [b"a" * 1100, 0.1, b"\n" + LINE + b"\nafter"], None),
    ("failed-handshake-no-token", [b"GET / HTTP/1.1\r\nHost: x\r\n\r\nafter\n"], 403),
    ("broken-request-line", [b"GET /\r\n" + LINE + b"\nafter"], None),
]


@pytest.mark.parametrize("secure", [False, True], ids=["raw", "tls"])
@pytest.mark.parametrize("name, steps, relayed", STREAM_TOKEN_CASES,
                         ids=[c[0] for c in STREAM_TOKEN_CASES])
def test_stream_client_token_line(token_hub, secure, name, steps, relayed):
    h = token_hub
    addr = "127.0.3.%d" % ([c[0] for c in STREAM_TOKEN_CASES].index(name) * 2 + secure + 10)
    r = admitted(h, "127.0.0.2", hello=LINE + b"\n")
    start = len(h.text)
    s = tls(h, addr) if secure else tcp(h, addr)
    for step in steps:
        if isinstance(step, float):
            time.sleep(step)
        else:
            send(s, step)
    if relayed == 403:
        assert read_to_end(s) == FORBIDDEN
        assert silent(r)
        assert wait_refused(h, "HTTP request that is not a WebSocket upgrade", addr,
                            start=start) >= 1
        never_shown(h, addr, start)
    elif relayed is not None:
        assert recv_exact(r, len(relayed)) == relayed  # the line itself never arrives
        assert silent(r)
        assert kind_of(h, s) == ("TLS" if secure else "RAW")
        s.sendall(b"more")
        assert recv_exact(r, 4) == b"more"
    else:
        assert read_to_end(s) == b""
        assert silent(r)
        assert wait_refused(h, "missing or wrong token", addr, start=start) >= 1
        never_shown(h, addr, start)
    s.close()
    r.close()
    assert TOKEN not in h.text


def test_no_syn_line_while_a_connection_is_in_admission(token_hub):
    h = token_hub
    s = tcp(h, "127.0.0.7")
    s.sendall(LINE[:4])
    time.sleep(0.3)
    assert "SYN from 127.0.0.7:%d " % s.getsockname()[1] not in h.text
    s.sendall(LINE[4:] + b"\n")
    assert kind_of(h, s) == "RAW"  # SYN and label in one line
    s.close()


def test_a_failed_tls_handshake_is_counted_while_a_rule_is_on(admit, token_file):
    """With every rule off, a connection that ends in admission shows its SYN
    and fin lines as it always did; while a rule is on it leaves no line but
    its reason's count."""
    def tail(rules):
        h = admit(rules)
        s = tcp(h)
        port = s.getsockname()[1]
        s.sendall(bytes([22, 3, 1, 0, 200, 1]) + b"\x00" * 40)  # a ClientHello cut short
        s.shutdown(socket.SHUT_WR)
        assert read_to_end(s) == b""
        s.close()
        return h, port

    h, port = tail({})
    h.wait_for(re.compile(r"\.fin  active 00/32\n"))
    text = h.text.split(LISTENING, 1)[1]
    assert re.fullmatch(r"\r:: SYN from 127\.0\.0\.1:%d  :: server_\d\d\.working  active 01/32  "
                        r"\n\n:: server_\d\d\.fin  active 00/32\n" % port, text), text
    h, port = tail({"RELAYHUB_TOKEN_FILE": str(token_file)})
    assert wait_refused(h, "failed TLS handshake", "127.0.0.1") == 1
    assert "SYN from" not in h.text and ".fin" not in h.text, h.text


@pytest.mark.parametrize("content", [b"0123456789abcdef", b"~" * 256, b"!token-with-crlf!\r\n"],
                         ids=["16", "256", "crlf-trimmed"])
def test_token_file_boundaries(admit, tmp_path, content):
    path = tmp_path / "token"
    path.write_bytes(content)
    h = admit({"RELAYHUB_TOKEN_FILE": str(path)})
    token = content.rstrip(b"\r\n")
    r = admitted(h, hello=token + b"\n")
    s = admitted(h, "127.0.0.2", hello=token + b"\r\nworks")
    assert recv_exact(r, 5) == b"works"
    assert token.decode() not in h.text
    r.close()
    s.close()


# ---- client certificates -------------------------------------------------------

def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=120)


def make_ca(directory, name):
    """A CA and a client certificate it signed: (CA file, (client cert, client key))."""
    d = pathlib.Path(directory)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    openssl("req", "-x509", *ec, "-days", "2", "-subj", "/CN=%s CA" % name,
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            "-keyout", name + "-ca.key", "-out", name + "-ca.pem", cwd=d)
    openssl("req", *ec, "-subj", "/CN=%s client" % name, "-keyout", name + ".key",
            "-out", name + ".csr", cwd=d)
    (d / "client.ext").write_text("basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n")
    openssl("x509", "-req", "-in", name + ".csr", "-CA", name + "-ca.pem", "-CAkey", name + "-ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "client.ext", "-out", name + ".pem", cwd=d)
    return d / (name + "-ca.pem"), (str(d / (name + ".pem")), str(d / (name + ".key")))


@pytest.fixture(scope="module")
def cas(tmp_path_factory):
    d = tmp_path_factory.mktemp("cas")
    return make_ca(d, "one"), make_ca(d, "two")


@pytest.fixture(scope="module")
def ca_hub(tmp_path_factory, cert, cas):
    with module_hub(tmp_path_factory, cert, {"RELAYHUB_CLIENT_CA": str(cas[0][0])}) as h:
        yield h


def s_client(hub, client=None, version=None):
    argv = ["openssl", "s_client", "-quiet", "-connect", "127.0.0.1:%d" % hub.port]
    if client:
        argv += ["-cert", client[0], "-key", client[1]]
    if version:
        argv.append(version)
    return subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


@pytest.mark.parametrize("version", [None, "-tls1_2"], ids=["default", "tls1.2"])
@pytest.mark.parametrize("which", ["own-ca", "none", "other-ca"])
def test_client_certificate_with_s_client(ca_hub, cas, which, version):
    h = ca_hub
    client = {"own-ca": cas[0][1], "none": None, "other-ca": cas[1][1]}[which]
    r = admitted(h, "127.0.0.2", hello=b"receiver")
    start = len(h.text)
    p = s_client(h, client, version)
    try:
        p.stdin.write(b"through s_client\n")
        p.stdin.flush()
        if which == "own-ca":
            assert recv_exact(r, 17) == b"through s_client\n"
            h.wait_for(re.compile(r"\r:: SYN from 127\.0\.0\.1:\d+  :: server_\d\d\.working  "
                                  r"active \d\d/\d\d  TLS\n"), start=start)
            p.stdin.close()
        else:
            _, err = p.communicate(timeout=15)  # the relay ends the handshake
            assert b"alert" in err, err
            assert silent(r)
            assert wait_refused(h, "no valid client certificate", "127.0.0.1", start=start) >= 1
            assert "SYN from" not in h.text[start:]
    finally:
        p.kill()
        p.wait()
    r.close()


@pytest.mark.parametrize("which", ["own-ca", "none", "other-ca"])
def test_client_certificate_with_websockets(ca_hub, cas, which):
    h = ca_hub
    client = {"own-ca": cas[0][1], "none": None, "other-ca": cas[1][1]}[which]

    async def scenario():
        r = admitted(h, "127.0.0.2", hello=b"receiver")
        try:
            c = await websockets.connect("wss://127.0.0.1:%d/" % h.port, ssl=client_context(client),
                                         ping_interval=None, open_timeout=10)
            await c.send("wss with a certificate")
            got = await asyncio.to_thread(recv_exact, r, 22)
            await c.close()
            return got
        except (ssl.SSLError, OSError, websockets.exceptions.WebSocketException, EOFError) as e:
            return type(e).__name__, await asyncio.to_thread(silent, r)
        finally:
            r.close()

    got = asyncio.run(scenario())
    if which == "own-ca":
        assert got == b"wss with a certificate"
    else:
        assert isinstance(got, tuple) and got[1], got  # refused, and nothing relayed


def test_plain_clients_need_no_certificate(ca_hub):
    h = ca_hub
    r = admitted(h, "127.0.0.2", hello=b"receiver")
    s = admitted(h, "127.0.0.3", hello=b"plain")
    assert recv_exact(r, 5) == b"plain"
    r.close()
    s.close()


# ---- TLS only --------------------------------------------------------------------

@pytest.fixture(scope="module")
def tls_only_hub(tmp_path_factory, cert):
    with module_hub(tmp_path_factory, cert, {"RELAYHUB_TLS_ONLY": "1"}) as h:
        yield h


@pytest.mark.parametrize("kind, addr", [("RAW", "127.0.4.2"), ("WS", "127.0.4.3"),
                                        ("silent", "127.0.4.4"), ("TLS", "127.0.4.5"),
                                        ("WSS", "127.0.4.6")])
def test_tls_only(tls_only_hub, kind, addr):
    h = tls_only_hub
    r = admitted(h, "127.0.0.2", hello=b"receiver", secure=True)
    start = len(h.text)

    async def websocket(scheme):
        c = await websockets.connect("%s://127.0.0.1:%d/" % (scheme, h.port), local_addr=(addr, 0),
                                     ssl=client_context() if scheme == "wss" else None,
                                     ping_interval=None, open_timeout=10)
        await c.send("over " + scheme)
        got = await asyncio.to_thread(recv_exact, r, 5 + len(scheme))
        await c.close()
        return got

    if kind == "RAW":
        s = tcp(h, addr)
        send(s, b"plain bytes")
        assert read_to_end(s) == b""
    elif kind == "silent":
        assert read_to_end(tcp(h, addr)) == b""  # after the recognition time-out
    elif kind == "WS":
        with pytest.raises((websockets.exceptions.InvalidHandshake, OSError, EOFError)):
            asyncio.run(websocket("ws"))
    elif kind == "TLS":
        s = tls(h, addr)
        s.sendall(b"over tls")
        assert recv_exact(r, 8) == b"over tls"
        assert kind_of(h, s) == "TLS"
        s.close()
    else:
        assert asyncio.run(websocket("wss")) == b"over wss"
    if kind in ("RAW", "WS", "silent"):
        assert silent(r)
        assert wait_refused(h, "not TLS", addr, start=start) >= 1
        never_shown(h, addr, start)
    r.close()


# ---- a real browser ------------------------------------------------------------------

class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def pages(tmp_path_factory):
    """The same page from an origin on the list, from a foreign origin, and as a file."""
    d = tmp_path_factory.mktemp("pages")
    (d / "page.html").write_text("<!DOCTYPE html><title>page</title>")
    handler = functools.partial(QuietHandler, directory=str(d))
    servers = [http.server.ThreadingHTTPServer((host, 0), handler) for host in ("127.0.0.1", "127.0.0.2")]
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    allowed, foreign = ("http://%s:%d" % s.server_address for s in servers)
    yield {"allowed": allowed + "/page.html", "foreign": foreign + "/page.html",
           "file": (d / "page.html").as_uri(), "origin": allowed}
    for s in servers:
        s.shutdown()
        s.server_close()


async def open_from(browser, url, ws_url):
    """Loads url in a new tab and opens a WebSocket from it: 'open' or 'error'."""
    async with browser.devtools(browser.new_page(url)) as cdp:
        deadline = time.monotonic() + 15
        while not await browser.evaluate(cdp, "document.readyState === 'complete' && "
                                              "document.title === 'page'"):
            assert time.monotonic() < deadline, "the page did not load"
            await asyncio.sleep(0.05)
        result = await browser.evaluate(cdp, OPEN % json.dumps(ws_url))
        await browser.evaluate(cdp, "window.ws.close(); 0")
        await browser.call(cdp, "Page.close", {})
        return result


@pytest.mark.parametrize("page, null_listed, opens", [
    ("allowed", False, "open"), ("foreign", False, "error"),
    ("file", False, "error"), ("file", True, "open"),
], ids=["allowed", "foreign", "file", "file-null-listed"])
def test_browser_pages_by_origin(browser, admit, pages, page, null_listed, opens):
    origins = pages["origin"] + (", null" if null_listed else "")
    h = admit({"RELAYHUB_ORIGINS": origins})
    result = asyncio.run(open_from(browser, pages[page], "ws://127.0.0.1:%d/" % h.port))
    assert result == opens
    if opens == "open":
        h.wait_for(re.compile(r"  WS\n"))
    else:
        assert wait_refused(h, "origin not allowed", "127.0.0.1") >= 1
        assert "SYN from" not in h.text


@pytest.mark.parametrize("token, state", [(TOKEN, "open"), ("not-the-token-at-all", "closed")],
                         ids=["right", "wrong"])
def test_chat_page_takes_the_token_from_its_address(browser, admit, token_file, token, state):
    from test_chat_page import open_tab

    h = admit({"RELAYHUB_TOKEN_FILE": str(token_file)})

    async def scenario():
        async with contextlib.AsyncExitStack() as stack:
            tab = await open_tab(browser, stack, "ws://127.0.0.1:%d/?token=%s" % (h.port, token))
            deadline = time.monotonic() + 15
            while (shown := await tab.shown())["state"] == "connecting":
                assert time.monotonic() < deadline
                await asyncio.sleep(0.05)
            return shown["state"]

    assert asyncio.run(scenario()) == state
    if state == "open":
        h.wait_for(re.compile(r"  WS\n"))
    else:
        wait_refused(h, "missing or wrong token", "127.0.0.1")


# ---- with every rule off, the console is as it always was -----------------------------

def scripted_session(directory, env, binary=None):
    """A relay that serves one client of each kind and a refused opening request,
    one after the other; its standard output with the varying numbers replaced."""
    port = free_port()
    r = Relay(["-p", str(port)], directory, env, binary=binary)
    try:
        r.wait_for(LISTENING.encode())
        clients = [
            lambda s: s.sendall(b"x"),
            lambda s: s.sendall(ws_request()) or reply_of(s),
            lambda s: s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
        ]
        for n, (secure, act) in enumerate([(False, clients[0]), (True, clients[0]),
                                           (False, clients[1]), (True, clients[1]),
                                           (False, clients[2])], start=1):
            s = socket.create_connection(("127.0.0.1", port))
            if secure:
                s = client_context().wrap_socket(s, server_hostname="localhost")
            act(s)
            r.wait_for(rb"(?s)SYN from 127\.0\.0\.1:%d  .*?(RAW|TLS|WSS|WS)\n" % s.getsockname()[1])
            s.close()
            deadline = time.monotonic() + 10
            while bytes(r.out).count(b".fin  active 00/32\n") < n:
                assert time.monotonic() < deadline, bytes(r.out)
                time.sleep(0.02)
    finally:
        r.stop()
    out = bytes(r.out).replace(str(port).encode(), b"PORT")
    return re.sub(rb"127\.0\.0\.1:\d+", b"127.0.0.1:P", re.sub(rb"server_\d\d", b"server_NN", out))


def test_console_unchanged_with_every_rule_off(tmp_path, cert):
    def run(name, env, binary=None):
        os.makedirs(tmp_path / name)
        shutil.copy(cert, tmp_path / name / "relay.pem")
        return scripted_session(str(tmp_path / name), env, binary)

    unset = run("unset", env_with({}))
    assert b"admit" not in unset and b"refused" not in unset
    tail = unset.split(LISTENING.encode(), 1)[1]
    fin = b":: server_NN.fin  active 00/32\n"
    syn = b"\r:: SYN from 127.0.0.1:P  :: server_NN.working  active 01/32  "
    assert tail == (syn + b"RAW\n" + fin + syn + b"TLS\n" + fin + syn + b"WS\n" + fin +
                    syn + b"WSS\n" + fin + syn +
                    b"\n\tInvalid or unsupported WebSocket handshake from the client!\nRAW\n" + fin +
                    b":: stopping: 0 clients closed\n")  # the stop at the session's end
    assert run("empty", env_with({name: "" for name in RULES})) == unset
    # byte for byte as a build without the rules, when one is at hand
    reference = os.environ.get("RELAYHUB_REFERENCE")
    if reference:
        assert run("reference", env_with({}), binary=reference) == unset


# ---- one deadline for all of admission, and the kind judged on enough bytes ----------

def client_hello():
    """The bytes of a real ClientHello (Python's ssl over memory BIOs)."""
    _, out, tls_obj = memory_tls()
    with contextlib.suppress(ssl.SSLWantReadError):
        tls_obj.do_handshake()
    return out.read()


def memory_tls():
    """A TLS client over memory BIOs: the test decides how its bytes travel."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    return incoming, outgoing, client_context().wrap_bio(incoming, outgoing,
                                                        server_hostname="localhost")


def tls_in_pieces(s, pieces):
    """Completes a TLS handshake over socket s, its first flight cut where
    `pieces` says (a list of piece lengths, the rest in one piece); returns
    a function that sends application data as one record per call."""
    incoming, outgoing, t = memory_tls()
    with contextlib.suppress(ssl.SSLWantReadError):
        t.do_handshake()
    hello = outgoing.read()
    at = 0
    for n in pieces:
        s.sendall(hello[at:at + n])
        at += n
        time.sleep(0.02)
    s.sendall(hello[at:])
    s.settimeout(10)
    while True:
        try:
            t.do_handshake()
            break
        except ssl.SSLWantReadError:
            if outgoing.pending:
                s.sendall(outgoing.read())
            data = s.recv(65536)
            assert data, "the relay closed the TLS client during its handshake"
            incoming.write(data)
    if outgoing.pending:
        s.sendall(outgoing.read())

    def write(data):
        t.write(data)
        s.sendall(outgoing.read())
    return write


def drip(s, data, every=0.3, stop=None):
    """Sends data a byte at a time until it is sent, the relay closes or stop is set."""
    for i in range(len(data)):
        if stop is not None and stop.is_set():
            return
        try:
            s.sendall(data[i:i + 1])
        except OSError:
            return
        time.sleep(every)


SPLIT_CASES = [
    # (name, rules, how the client opens, its label)
    ("ws-first-segment-GE", {}, "ws", "WS"),
    ("tls-record-header-alone", {}, [5], "TLS"),
    ("tls-hello-byte-by-byte", {}, [1] * 12, "TLS"),
    ("tls-hello-byte-by-byte-tls-only", {"RELAYHUB_TLS_ONLY": "1"}, [1] * 12, "TLS"),
    ("wss-request-split-in-records", {}, "wss", "WSS"),
    ("GE-and-nothing-more", {}, "GE", "RAW"),
]


@pytest.mark.parametrize("name, rules, how, label", SPLIT_CASES, ids=[c[0] for c in SPLIT_CASES])
def test_split_first_segments_are_judged_on_enough_bytes(admit, name, rules, how, label):
    h = admit(rules)
    r = tls(h, "127.0.0.2")
    assert kind_of(h, r) == "TLS"
    s = tcp(h)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    request = ws_request()
    if how == "ws":
        s.sendall(request[:2])
        time.sleep(0.2)
        s.sendall(request[2:])
        assert reply_of(s).startswith(b"HTTP/1.1 101 ")
        s.sendall(masked(2, b"framed"))
    elif how == "wss":
        write = tls_in_pieces(s, [])
        write(request[:2])
        time.sleep(0.2)
        write(request[2:])
        write(masked(2, b"framed"))
    elif how == "GE":
        s.sendall(b"GE")
    else:
        write = tls_in_pieces(s, how)
        write(b"framed")
    assert kind_of(h, s) == label
    expected = b"GE" if how == "GE" else b"framed"
    assert recv_exact(r, len(expected)) == expected
    assert "Invalid" not in h.text
    s.close()
    r.close()


def test_requests_over_16_kib_are_refused_at_once(admit, token_file):
    head = b"GET / HTTP/1.1\r\nHost: relay\r\nX-Pad: " + b"a" * 17000
    # with every rule off: closed with the usual console lines, not read to an end that never comes
    h = admit({})
    s = tcp(h)
    s.sendall(head)
    assert read_to_end(s, timeout=3) == b""
    h.wait_for(re.compile(r"Invalid or unsupported WebSocket handshake from the client!\n\n*"
                          r"\r?\n?:: server_\d\d\.fin  active 00/32\n"))
    # with a rule on: counted, and no line of its own; 50 of them make one line
    h = admit({"RELAYHUB_TOKEN_FILE": str(token_file)})
    for _ in range(5):
        s = tcp(h, "127.0.0.3")
        s.sendall(head)
        assert read_to_end(s, timeout=3) == b""
    assert wait_refused(h, "request over 16 KiB", "127.0.0.3", at_least=5) == 5
    assert "Invalid" not in h.text and "SYN from" not in h.text


def test_slot_holding_drips_end_at_the_deadline(admit, token_file):
    """Four slots, all held by clients that drip their openings from three
    addresses; the token holder gets in once the deadline has passed, and
    nothing the drips sent reaches anyone."""
    h = admit({"RELAYHUB_TOKEN_FILE": str(token_file), "RELAYHUB_ADMIT_MS": "2000"}, "-c", "4")
    stop = threading.Event()
    hello = client_hello()
    long_request = b"GET / HTTP/1.1\r\nX-Pad: " + b"a" * 16380
    # the request already past 16 KiB makes way at once, for the last drip
    attackers = [("127.0.0.2", long_request), ("127.0.0.2", ws_request()), ("127.0.0.3", hello),
                 ("127.0.0.4", ws_request()), ("127.0.0.4", hello)]
    threads, sockets = [], []
    for addr, data in attackers:
        s = tcp(h, addr)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if data is long_request:
            s.sendall(data)
            data = b"a" * 1000
        sockets.append(s)
        threads.append(threading.Thread(target=drip, args=(s, data, 0.3, stop)))
        threads[-1].start()
    try:
        started = time.monotonic()
        s = tcp(h)
        s.sendall(LINE + b"\nhere")
        assert kind_of(h, s) == "RAW"
        waited = time.monotonic() - started
        assert waited < 2.0 + 4.0, waited
        for a in sockets:
            assert read_to_end(a, timeout=3) is not None  # closed by the relay
        assert wait_refused(h, "not admitted in time", at_least=4) == 4
        assert wait_refused(h, "request over 16 KiB", "127.0.0.2") == 1
        assert "SYN from 127.0.0.1:%d " % s.getsockname()[1] in h.text
        assert "SYN from 127.0.0.2" not in h.text and "SYN from 127.0.0.3" not in h.text
        r = admitted(h, "127.0.0.5", hello=LINE + b"\n")
        s.sendall(b"!")
        assert recv_exact(r, 1) == b"!"  # nothing of the drips came before
        r.close()
    finally:
        stop.set()
        for t in threads:
            t.join()
        for a in sockets:
            a.close()
        s.close()


def test_a_drip_with_every_rule_off_ends_with_its_lines(admit):
    h = admit({"RELAYHUB_ADMIT_MS": "1500"})
    r = admitted(h, "127.0.0.2")
    s = tcp(h)
    stop = threading.Event()
    t = threading.Thread(target=drip, args=(s, ws_request(), 0.2, stop))
    t.start()
    try:
        assert read_to_end(s, timeout=5) is not None
        h.wait_for(re.compile(r"\r:: SYN from 127\.0\.0\.1:%d  :: server_\d\d\.working  active "
                              r"02/32  \n\n:: server_\d\d\.fin  active 01/32\n"
                              % s.getsockname()[1]))
        assert silent(r)
        assert "Invalid" not in h.text and "refused" not in h.text
    finally:
        stop.set()
        t.join()
        s.close()
        r.close()


@pytest.mark.parametrize("value", ["999", "600001", "5s", "-1"])
def test_admission_deadline_out_of_range_stops_the_start(tmp_path, value):
    r = run_relay(["-p", str(free_port())], str(tmp_path),
                  env=env_with({"RELAYHUB_ADMIT_MS": value}))
    assert r.returncode == 2
    assert ('!! RELAYHUB_ADMIT_MS: "%s" is not a number of milliseconds (1000 to 600000); '
            'not started\n' % value) in r.stdout.decode()
    assert b"bind(" not in r.stdout


# ---- browsers get WebSocket or nothing -----------------------------------------------

FETCH = """fetch(%s, {method: 'POST', mode: 'no-cors', body: 'INJECTED by a web page\\n'})
  .then(() => 'answered', e => 'failed')"""


@pytest.mark.parametrize("scheme, tls_only", [("http", False), ("https", False), ("https", True)],
                         ids=["http", "https", "https-tls-only"])
def test_a_foreign_page_cannot_post_into_the_hub(browser, admit, pages, scheme, tls_only):
    rules = {"RELAYHUB_ORIGINS": pages["origin"]}
    if tls_only:
        rules["RELAYHUB_TLS_ONLY"] = "1"
    h = admit(rules)
    r = admitted(h, "127.0.0.2", secure=True)

    async def scenario():
        async with browser.devtools(browser.new_page(pages["foreign"])) as cdp:
            deadline = time.monotonic() + 15
            while not await browser.evaluate(cdp, "document.readyState === 'complete'"):
                assert time.monotonic() < deadline, "the page did not load"
                await asyncio.sleep(0.05)
            got = await browser.evaluate(cdp, FETCH % json.dumps(
                "%s://127.0.0.1:%d/" % (scheme, h.port)))
            await browser.call(cdp, "Page.close", {})
            return got

    asyncio.run(scenario())
    assert wait_refused(h, "HTTP request that is not a WebSocket upgrade", "127.0.0.1") >= 1
    assert silent(r, 1.0)
    assert "SYN from 127.0.0.1" not in h.text
    r.close()


HTTP_CASES = [
    # (what a client sends first, what it is answered)
    (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", FORBIDDEN),
    (b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", FORBIDDEN),
    (b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", FORBIDDEN),
    (b"PO", FORBIDDEN, b"ST /x HTTP/1.0\r\n\r\n"),
    (b"POST /" + b"a" * 5000 + b" HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", FORBIDDEN),
    (b"HELLO there\n", None),
    (b"hello world HTTP/1.1\r\n", None),
]


@pytest.mark.parametrize("secure", [False, True], ids=["plain", "tls"])
@pytest.mark.parametrize("case", HTTP_CASES, ids=lambda c: c[0][:8].decode().strip())
def test_http_requests_that_are_no_upgrade_get_403_while_origins_are_set(admit, secure, case):
    h = admit({"RELAYHUB_ORIGINS": "http://allowed.example"})
    r = admitted(h, "127.0.0.2")
    first, answer, *rest = case
    s = tls(h) if secure else tcp(h)
    s.sendall(first)
    for more in rest:
        time.sleep(0.2)
        s.sendall(more)
    if answer is not None:
        assert read_to_end(s) == answer
        assert silent(r)
        assert wait_refused(h, "HTTP request that is not a WebSocket upgrade", "127.0.0.1") == 1
    else:
        assert recv_exact(r, len(first)) == first  # a stream client, as ever
        assert kind_of(h, s) == ("TLS" if secure else "RAW")
    s.close()
    r.close()
