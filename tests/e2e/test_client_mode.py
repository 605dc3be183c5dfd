"""Client mode end to end: a relayhub built to connect every slot to one remote
server, run against a small server of the test on the fixed loopback port."""
import errno
import os
import random
import re
import shutil
import socket
import subprocess
import time

import pytest

from hub import Hub

CLIENT = os.environ.get("RELAYHUB_CLIENT", "relayhub_client")
BADBIND = os.environ.get("RELAYHUB_CLIENT_BADBIND", "relayhub_client_badbind")
PORT = int(os.environ.get("RELAYHUB_CLIENT_PORT", "47811"))

CONNECTING = f":: connecting to server (127.0.0.1:{PORT})\n"
WORKING = re.compile(r":: client_(\d\d)\.working  active (\d\d)  RAW\n")
FIN = re.compile(r":: client_(\d\d)\.fin  active (\d\d)\n")
CONNECT_REPORT = "connect(tasks[i]->so, (sockaddr *) &addr_remote, addr_remote_size)\n   ^ERROR: {}, "
BIND_REPORT = "\nbind(tasks[i]->so, (sockaddr *) &addr_local, sizeof(addr_local))\n   ^ERROR: {}, "
BULK = bytes(range(256)) * 4096  # 1 MiB: far beyond the socket buffers, so it only
                                 # leaves the server when the client reads it


@pytest.fixture
def server():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", PORT))
    yield s
    s.close()


def client(directory, *args):
    # Hub passes a -p of its own first; the -p given here comes later and wins.
    return Hub(str(directory), *args, binary=CLIENT, ready=CONNECTING)


def sockets_of(h):
    d = f"/proc/{h.proc.pid}/fd"
    n = 0
    for f in os.listdir(d):
        try:
            n += os.readlink(f"{d}/{f}").startswith("socket:")
        except FileNotFoundError:
            pass  # closed meanwhile
    return n


def settle(probe, expected, timeout=10.0):
    """Polls until probe() returns expected; the last value otherwise."""
    deadline = time.monotonic() + timeout
    while (v := probe()) != expected and time.monotonic() < deadline:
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


def finish(h, timeout=20):
    assert h.proc.wait(timeout) == 0
    h.stop()
    return h.out


@pytest.mark.parametrize("first_port", [0, "free"])
def test_every_slot_connects_reads_and_ends_with_the_server(server, tmp_path, first_port):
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


def test_refused_third_connection_releases_the_rest(server, tmp_path):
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
        h.wait_for(CONNECT_REPORT.format(errno.ECONNREFUSED))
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
    assert out.count("connect(tasks[i]") == 1  # slots 3 and 4 never try
    assert {i for i, _ in WORKING.findall(out)} == {"00", "01"}
    fins = FIN.findall(out)
    assert {i for i, _ in fins} == {"00", "01"}
    assert sorted(n for _, n in fins) == ["00", "01"]


def socket_leaks(args, timeout=30):
    """Runs the client under strace; returns its stdout and the socket numbers it
    still held at exit."""
    if shutil.which("strace") is None:
        pytest.skip("strace is not installed")
    trace = f"/tmp/relayhub_client_{os.getpid()}.trace"
    env = dict(os.environ)  # an address-sanitized build: its leak check cannot run traced
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    try:
        run = subprocess.run(["strace", "-f", "-qq", "-e", "trace=socket,close", "-o", trace,
                              *args], capture_output=True, timeout=timeout, env=env)
        assert run.returncode == 0, run.stderr
        held, pending = set(), {}
        call = re.compile(r"^(\d+) (?:<\.\.\. (socket|close) resumed>|(socket|close)\(([^,)]*))"
                          r"(?:.*\)\s+= (-?\d+))?")
        for line in open(trace):
            m = call.match(line)
            if not m:
                continue
            pid, resumed, name, arg, result = m.groups()
            if name and "<unfinished" in line:
                pending[pid] = (name, arg)
                continue
            if resumed:
                name, arg = pending.pop(pid)
            if result is None or int(result) < 0:
                continue
            if name == "socket":
                held.add(int(result))
            elif arg.isdigit():
                held.discard(int(arg))
        return run.stdout.decode(), held
    finally:
        if os.path.exists(trace):
            os.remove(trace)


def test_bind_failure_for_an_address_not_of_this_machine_tears_down(server):
    server.listen(8)
    server.settimeout(0.2)
    out, held = socket_leaks([BADBIND, "-c", "3", "-p0"])
    assert CONNECTING in out
    assert BIND_REPORT.format(errno.EADDRNOTAVAIL) in out
    assert held == set()
    assert "client_" not in out
    with pytest.raises(socket.timeout):
        server.accept()  # bind fails before any connect


def test_bind_failure_of_a_later_slot_closes_the_earlier_sockets(server):
    server.listen(8)
    server.settimeout(0.2)
    port = free_ports(2)
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", port + 1))
        out, held = socket_leaks([CLIENT, "-c", "3", f"-p{port}"])
    assert BIND_REPORT.format(errno.EADDRINUSE) in out
    assert held == set()
    with pytest.raises(socket.timeout):
        server.accept()


def test_other_connect_error_returns_and_the_teardown_stops_the_connected_slot(server):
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
        out, held = socket_leaks([CLIENT, "-c", "3", f"-p{port}"])
        accepted.append(server.accept()[0])  # slot 0's connection
        for c in accepted:
            c.close()
    assert CONNECT_REPORT.format(errno.EADDRNOTAVAIL) in out
    # Slot 0 was still connected when the teardown stopped it: no end line. (Whether
    # the terminate lines appear depends on how far its threads got by then.)
    assert "client_00.fin" not in out
    assert "client_01" not in out and "client_02" not in out
    assert held == set()


def test_no_server_refuses_the_first_slot_and_every_slot_ends(tmp_path):
    h = client(tmp_path, "-c", "4", "-p0")
    try:
        out = finish(h)
    finally:
        h.stop()
    assert CONNECT_REPORT.format(errno.ECONNREFUSED) in out
    assert "client_" not in out
