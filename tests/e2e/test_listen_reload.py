"""Where the relay listens (RELAYHUB_LISTEN, IPv6 and dual-stack) and the
certificate read again on SIGHUP while clients stay connected."""
import hashlib
import os
import re
import signal
import socket
import ssl
import time

import pytest

from conftest import Relay, run_relay, unused_port as free_port, write_cert


def env(**kw):
    e = dict(os.environ)
    e.update(kw)
    return e




def start(tmp_path, port, **kw):
    r = Relay(["-p", str(port), "-c", "4"], tmp_path, env=env(**kw))
    r.wait_for(rb":: waiting for client connection\.\.\.\n\n")
    return r


def recv_exactly(s, n, timeout=5):
    s.settimeout(timeout)
    got = b""
    while len(got) < n:
        chunk = s.recv(n - len(got))
        assert chunk, "connection ended after %r" % got
        got += chunk
    return got


def insecure():
    c = ssl.create_default_context()
    c.check_hostname = False
    c.verify_mode = ssl.CERT_NONE
    return c


def fingerprint(tls):
    return hashlib.sha256(tls.getpeercert(binary_form=True)).hexdigest()


@pytest.mark.parametrize("listen, shown, reachable, unreachable", [
    ("::", "[::]", ["::1", "127.0.0.1"], []),
    ("::1", "[::1]", ["::1"], ["127.0.0.1"]),
    ("[::1]", "[::1]", ["::1"], ["127.0.0.1"]),  # as RELAYHUB_METRICS writes it
    ("127.0.0.1", "127.0.0.1", ["127.0.0.1"], ["::1"]),
])
def test_listens_where_told(tmp_path, listen, shown, reachable, unreachable):
    port = free_port()
    r = start(tmp_path, port, RELAYHUB_LISTEN=listen)
    try:
        r.wait_for(re.escape(b":: bind(%s:%d)  RAW WS  max connections: 4\n" % (
            shown.encode(), port)))
        clients = [socket.create_connection((host, port)) for host in reachable]
        for c, host in zip(clients, reachable):
            # An IPv4 client of a dual-stack listener shows as IPv4.
            client = "[%s]" % host if ":" in host else host
            r.wait_for(re.escape(b"\r:: SYN from %s:%d  :: server_" % (
                client.encode(), c.getsockname()[1])))
        time.sleep(1.2)  # admitted as RAW once the recognition waits end
        if len(clients) == 2:
            clients[0].sendall(b"over six")
            assert recv_exactly(clients[1], 8) == b"over six"
            clients[1].sendall(b"over four")
            assert recv_exactly(clients[0], 9) == b"over four"
        for host in unreachable:
            with pytest.raises(OSError):
                socket.create_connection((host, port), timeout=2)
        for c in clients:
            c.close()
    finally:
        r.stop()


@pytest.mark.parametrize("value, line", [
    ("bogus", b'!! RELAYHUB_LISTEN: "bogus" is not an IPv4 or IPv6 address; not started\n'),
    ("1.2.3", b'!! RELAYHUB_LISTEN: "1.2.3" is not an IPv4 or IPv6 address; not started\n'),
    ("[::1", b'!! RELAYHUB_LISTEN: "[::1" is not an IPv4 or IPv6 address; not started\n'),
    ("[127.0.0.1]", b'!! RELAYHUB_LISTEN: "[127.0.0.1]" is not an IPv4 or IPv6 address; not started\n'),
    ("::1\x01", b'!! RELAYHUB_LISTEN: "::1?" is not an IPv4 or IPv6 address; not started\n'),
    ("192.0.2.1",
     b"!! cannot listen on 192.0.2.1:%d: Cannot assign requested address; not started\n"),
])
def test_an_address_that_cannot_serve_stops_the_start(tmp_path, value, line):
    port = free_port()
    p = run_relay(["-p", str(port)], tmp_path, env=env(RELAYHUB_LISTEN=value))
    assert p.returncode == 2
    assert (line % port if b"%d" in line else line) in p.stdout, p.stdout
    assert b"waiting for client connection" not in p.stdout


def test_address_rules_see_ipv6_clients(tmp_path):
    port = free_port()
    r = start(tmp_path, port, RELAYHUB_LISTEN="::", RELAYHUB_DENY="::1/128")
    try:
        six = socket.create_connection(("::1", port))
        six.settimeout(3)
        assert six.recv(10) == b""  # closed at accept, nothing read
        four = socket.create_connection(("127.0.0.1", port))
        r.wait_for(rb":: SYN from 127\.0\.0\.1:%d  " % four.getsockname()[1])
        r.wait_for(rb"!! refused 1 connection in 1 s: denied address \(latest \[::1\]\)\n")
        assert b"[::1]:" not in bytes(r.out)
        four.close()
    finally:
        r.stop()


def test_reload_swaps_the_certificate_and_keeps_clients(tmp_path):
    port = free_port()
    r = start(tmp_path, port)  # no certificate yet: TLS is turned away
    try:
        with pytest.raises((ssl.SSLError, OSError)):
            with insecure().wrap_socket(socket.create_connection(("127.0.0.1", port)),
                                        server_hostname="localhost") as t:
                t.recv(1)
        # Its end line first: one that comes while a later client is admitted
        # takes that client's kind label away.
        r.wait_for(rb"\.fin  active 00/04\n")
        write_cert(tmp_path / "relay.pem", cn="first")
        r.proc.send_signal(signal.SIGHUP)
        r.wait_for(rb":: certificate reloaded from relay\.pem, valid until \w{3} [ \d]\d "
                   rb"\d\d:\d\d:\d\d \d{4} GMT\n")
        old = insecure().wrap_socket(socket.create_connection(("127.0.0.1", port)),
                                     server_hostname="localhost")
        first = fingerprint(old)
        peer = socket.create_connection(("127.0.0.1", port))
        r.wait_for(rb"  RAW\n")

        write_cert(tmp_path / "relay.pem", cn="second")
        r.proc.send_signal(signal.SIGHUP)
        r.wait_for(rb"valid until .*\n(?:.|\n)*:: certificate reloaded", timeout=10)
        # The connection made with the first certificate relays on.
        old.sendall(b"still here")
        assert recv_exactly(peer, 10) == b"still here"
        peer.sendall(b"both ways")
        assert recv_exactly(old, 9) == b"both ways"
        new = insecure().wrap_socket(socket.create_connection(("127.0.0.1", port)),
                                     server_hostname="localhost")
        second = fingerprint(new)
        assert second != first

        # A file that does not load leaves the second certificate in service.
        (tmp_path / "relay.pem").write_text("not a certificate\n")
        mark = len(r.out)
        r.proc.send_signal(signal.SIGHUP)
        r.wait_for(rb"!! certificate reload: relay\.pem: [^;\n]+; relay-ec\.pem: No such file "
                   rb"or directory; the old certificate stays\n", start=mark)
        with insecure().wrap_socket(socket.create_connection(("127.0.0.1", port)),
                                    server_hostname="localhost") as third:
            assert fingerprint(third) == second
        for s in (old, new, peer):
            s.close()
        assert r.proc.poll() is None
    finally:
        r.stop()
