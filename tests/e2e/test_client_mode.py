"""Client mode end to end: a relayhub built to connect every slot to one remote
server, run against a small server of the test on the fixed loopback port."""
import errno
import os
import random
import re
import socket
import subprocess
import time

import pytest

from hub import Hub

CLIENT = os.environ.get("RELAYHUB_CLIENT", "relayhub_client")
BADBIND = os.environ.get("RELAYHUB_CLIENT_BADBIND", "relayhub_client_badbind")
PORT = int(os.environ.get("RELAYHUB_CLIENT_PORT", "47811"))
PROBE = os.environ.get("RELAYHUB_EXIT_PROBE_LIB", "")

CONNECTING = f":: connecting to server (127.0.0.1:{PORT})\n"
WORKING = re.compile(r":: client_(\d\d)\.working  active (\d\d)  RAW\n")
FIN = re.compile(r":: client_(\d\d)\.fin  active (\d\d)\n")
CONNECT_CALL = "connect(tasks[i]->so, (sockaddr *) &addr_remote, addr_remote_size)\n"
BIND_CALL = "\nbind(tasks[i]->so, (sockaddr *) &addr_local, sizeof(addr_local))\n"
BULK = bytes(range(256)) * 4096  # 1 MiB: far beyond the socket buffers, so it only
                                 # leaves the server when the client reads it


@pytest.fixture
def server():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", PORT))
    yield s
    s.close()


@pytest.fixture(autouse=True)
def probe(tmp_path, monkeypatch):
    """Every client process of a test reports what it still held after its teardown."""
    assert PROBE, "RELAYHUB_EXIT_PROBE_LIB names the exit probe library"
    path = tmp_path / "held_at_exit"
    monkeypatch.setenv("LD_PRELOAD", PROBE)
    monkeypatch.setenv("RELAYHUB_EXIT_PROBE", str(path))
    # An address-sanitized build accepts a library loaded before its runtime.
    monkeypatch.setenv("ASAN_OPTIONS", os.environ.get("ASAN_OPTIONS", "") +
                       ":verify_asan_link_order=0")
    return path


def held_at_exit(probe):
    """(sockets, threads besides those of the process's start) after the teardown."""
    sockets, threads, at_load = map(int, probe.read_text().split())
    return sockets, threads - at_load


def client(directory, *args):
    # Hub passes a -p of its own first; the -p given here comes later and wins.
    return Hub(str(directory), *args, binary=CLIENT, ready=CONNECTING)


def run_client(binary, *args):
    run = subprocess.run([binary, *args], stdin=subprocess.DEVNULL, capture_output=True,
                         timeout=30)
    assert run.returncode == 0, run.stderr
    return run.stdout.decode()


def sockets_of(h):
    d = f"/proc/{h.proc.pid}/fd"
    n = 0
    for f in os.listdir(d):
        try:
            n += os.readlink(f"{d}/{f}").startswith("socket:")
        except FileNotFoundError:
            pass  # closed meanwhile
    return n


def settle(measure, expected, timeout=10.0):
    """Polls until measure() returns expected; the last value otherwise."""
    deadline = time.monotonic() + timeout
    while (v := measure()) != expected and time.monotonic() < deadline:
        time.sleep(0.05)
    return v


def free_ports(n):
    """The first of n consecutive free ports below the system's ephemeral range."""
    for _ in range(100):
        p = random.randrange(20000, 30000)
        held = []
        try:
            for q in range(p, p + n):
                s = socket.socket()
                held.append(s)
                s.bind(("0.0.0.0", q))
            return p
        except OSError:
            pass
        finally:
            for s in held:
                s.close()
    pytest.skip("no run of free ports")


def feed_and_check_silent(conns):
    """Every connection takes a bulk send (the client reads) and sends nothing back
    (client-mode slots relay nothing)."""
    for c in conns:
        c.settimeout(20)
        c.sendall(BULK)
    for c in conns:
        c.settimeout(0.3)
        with pytest.raises(socket.timeout):
            c.recv(1)


def reported(out, call, code):
    """The two lines of an error report; another slot's line may come between them."""
    return call in out and f"   ^ERROR: {code}, {os.strerror(code)}\n" in out


def finish(h, timeout=20):
    assert h.proc.wait(timeout) == 0
    h.stop()
    return h.text


@pytest.mark.parametrize("first_port", [0, "free"])
def test_every_slot_connects_reads_and_ends_with_the_server(server, tmp_path, probe, first_port):
    server.listen(8)
    port = free_ports(3) if first_port == "free" else 0
    h = client(tmp_path, "-c", "3", f"-p{port}")
    try:
        server.settimeout(10)
        conns = [server.accept() for _ in range(3)]
        peers = [addr[1] for _, addr in conns]
        conns = [c for c, _ in conns]
        if port:
            assert peers == [port, port + 1, port + 2]
        else:
            assert len(set(peers)) == 3
        lines, pos = [], 0
        for _ in range(3):
            m = h.wait_for(WORKING, start=pos)
            lines.append(m.groups())
            pos = m.end()
        assert {i for i, _ in lines} == {"00", "01", "02"}
        assert sorted(n for _, n in lines) == ["01", "02", "03"]
        threads = h.threads()
        assert sockets_of(h) == 3

        feed_and_check_silent(conns)
        assert h.proc.poll() is None

        # One connection ends: its slot's socket is released and both its threads end.
        conns.pop().close()
        h.wait_for(FIN)
        assert settle(lambda: sockets_of(h), 2) == 2
        assert settle(h.threads, threads - 2) == threads - 2

        for c in conns:
            c.close()
        out = finish(h)
    finally:
        h.stop()
    fins = FIN.findall(out)
    assert {i for i, _ in fins} == {"00", "01", "02"}
    assert sorted(n for _, n in fins) == ["00", "01", "02"]
    assert CONNECTING in out and "!!" not in out and "ERROR" not in out
    assert held_at_exit(probe) == (0, 0)


def test_refused_third_connection_releases_the_rest(server, tmp_path, probe):
    # A backlog of 1 holds two finished connections; the third SYN is dropped and
    # retried a second later, by when the listener is gone and the retry is refused.
    server.listen(1)
    h = client(tmp_path, "-c", "5", "-p0")
    try:
        h.wait_for(":: client_00.working")
        h.wait_for(":: client_01.working")
        # Slot 2 waits in its connect; every slot still has its socket and threads.
        threads = h.threads()
        assert sockets_of(h) == 5
        server.settimeout(10)
        conns = [server.accept()[0] for _ in range(2)]
        server.close()
        h.wait_for(f"   ^ERROR: {errno.ECONNREFUSED}, ")
        # Slots 2 to 4 are released: their sockets closed, their threads ended.
        assert settle(lambda: sockets_of(h), 2) == 2
        assert settle(h.threads, threads - 6) == threads - 6

        feed_and_check_silent(conns)
        assert h.proc.poll() is None
        for c in conns:
            c.close()
        out = finish(h)
    finally:
        h.stop()
    assert ":: connect(" not in out  # the prefix belongs to quiet configurations
    assert reported(out, CONNECT_CALL, errno.ECONNREFUSED)
    assert out.count(CONNECT_CALL) == 1  # slots 3 and 4 never try
    assert {i for i, _ in WORKING.findall(out)} == {"00", "01"}
    fins = FIN.findall(out)
    assert {i for i, _ in fins} == {"00", "01"}
    assert sorted(n for _, n in fins) == ["00", "01"]
    assert held_at_exit(probe) == (0, 0)


def test_bind_failure_for_an_address_not_of_this_machine_tears_down(server, probe):
    server.listen(8)
    server.settimeout(0.2)
    out = run_client(BADBIND, "-c", "3", "-p0")
    assert CONNECTING in out
    assert reported(out, BIND_CALL, errno.EADDRNOTAVAIL)
    assert held_at_exit(probe) == (0, 0)
    assert "client_" not in out
    with pytest.raises(socket.timeout):
        server.accept()  # bind fails before any connect


def test_bind_failure_of_a_later_slot_closes_the_earlier_sockets(server, probe):
    server.listen(8)
    server.settimeout(0.2)
    port = free_ports(2)
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", port + 1))
        out = run_client(CLIENT, "-c", "3", f"-p{port}")
    assert reported(out, BIND_CALL, errno.EADDRINUSE)
    assert held_at_exit(probe) == (0, 0)
    with pytest.raises(socket.timeout):
        server.accept()


def test_other_connect_error_returns_and_the_teardown_stops_the_connected_slot(server, probe):
    # Slot 1 binds a port from which a connection to the server already exists, so
    # its connect finds the address pair taken.
    server.listen(8)
    port = free_ports(2)
    with socket.socket() as twin:
        twin.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        twin.bind(("127.0.0.1", port + 1))
        twin.connect(("127.0.0.1", PORT))
        server.settimeout(10)
        accepted = [server.accept()[0]]
        out = run_client(CLIENT, "-c", "3", f"-p{port}")
        accepted.append(server.accept()[0])  # slot 0's connection
        for c in accepted:
            c.close()
    assert reported(out, CONNECT_CALL, errno.EADDRNOTAVAIL)
    # Slot 0 was still connected when the teardown stopped it: no end line. (Whether
    # the terminate lines appear depends on how far its threads got by then.)
    assert "client_00.fin" not in out
    assert "client_01" not in out and "client_02" not in out
    assert held_at_exit(probe) == (0, 0)


def test_no_server_refuses_the_first_slot_and_every_slot_ends(probe):
    out = run_client(CLIENT, "-c", "4", "-p0")
    assert reported(out, CONNECT_CALL, errno.ECONNREFUSED)
    assert "client_" not in out
    assert held_at_exit(probe) == (0, 0)
