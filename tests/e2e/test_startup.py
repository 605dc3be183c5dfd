"""Start-up and teardown of the real binary: the arena's lines, the end when
no buffer memory can be had, the certificates found in the current
directory, an early end of the run, and the prompt under a debugger."""

import datetime
import os
import re
import resource
import shutil
import socket
import subprocess

import pytest

from conftest import relayhub_path, run_relay, sanitizer_build
from test_cli import VERSION, dump, usage

ARENA_LINE = (rb"^(:: AWE +\d+ MB physical RAM at: 0x[0-9a-f]{8,}\n:: page size +\d+ MB  |"
              rb":: page size +\d+ MB  :: align +\d+ MB RAM at: 0x[0-9a-f]{8,} (\[LOCKED\])?\n)$")
LISTENING = rb"waiting for client connection\.\.\.\n\n"


def banner(tls, connections=1):
    return b"RAW%s WS%s  max connections: %d\n" % (b" TLS" if tls else b"",
                                                  b" WSS" if tls else b"", connections)


def test_arena_lines_go_to_standard_error(relay, free_port):
    r = relay(["-p", free_port, "-c", "1"])
    r.wait_for(LISTENING)
    r.stop()
    assert bytes(r.err) and re.match(ARENA_LINE, bytes(r.err)), bytes(r.err)
    assert b"page size" not in r.out and b"RAM at" not in r.out


@pytest.mark.skipif(sanitizer_build(), reason="sanitizers reserve more address space than the limit")
def test_no_buffer_memory_ends_with_code_1(tmp_path, free_port):
    limit = 160 << 20

    def cap_address_space():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    # The program itself starts under the limit ...
    r = run_relay(["-h"], cwd=tmp_path, preexec_fn=cap_address_space)
    assert r.returncode == 0, r.stderr
    # ... but 32 slots of 2 MiB packets need an arena larger than it.
    r = run_relay(["-p", str(free_port), "-L", "0"], cwd=tmp_path, preexec_fn=cap_address_space)
    assert r.returncode == 1
    assert r.stdout == VERSION + dump(port=free_port, packet=0)
    assert re.fullmatch(
        rb":: page size +\d+ MB  :: align +\d+ MB RAM at: 0x00000000 \n"
        rb"!! _aligned_malloc\(\) failed to allocate RAM!\n"
        rb"   \^ERROR: 12, Cannot allocate memory\n", r.stderr), r.stderr


@pytest.mark.parametrize("connections", [1, 32])
def test_run_that_ends_early_tears_down(tmp_path, connections):
    # Another socket holds the port: listening fails, the waiting slot
    # threads are stopped, the arena is released and the program ends with 2,
    # after one line that says so.
    with socket.socket() as holder:
        holder.bind(("0.0.0.0", 0))
        holder.listen()
        port = holder.getsockname()[1]
        r = run_relay(["-p", str(port), "-c", str(connections)], cwd=tmp_path)
    assert r.returncode == 2
    assert r.stdout == (VERSION + dump(port=port, connections=connections) +
                        b":: bind(0.0.0.0:%d)  \nbind(so, (sockaddr *) &addr_local, "
                        b"sizeof(addr_local))\n   ^ERROR: 98, Address already in use\n"
                        b"!! cannot listen on 0.0.0.0:%d: Address already in use; not started\n"
                        % (port, port))
    assert re.match(ARENA_LINE, r.stderr), r.stderr


PROMPT = b"\r\n[finished] Press ENTER to exit . . ."


@pytest.mark.skipif(shutil.which("strace") is None, reason="strace is not installed")
@pytest.mark.parametrize("configured", [False, True])
def test_prompt_under_a_debugger(tmp_path, configured):
    with socket.socket() as holder:
        holder.bind(("0.0.0.0", 0))
        holder.listen()
        port = holder.getsockname()[1]
        args = ["-p", str(port), "-c", "2"] if configured else ["-h"]
        # The leak check cannot run under a tracer; every other test keeps it.
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        r = subprocess.run(["strace", "-f", "-o", "/dev/null", "--", relayhub_path(), *args],
                           cwd=tmp_path, input=b"\n", capture_output=True, timeout=60, env=env)
    if r.returncode != 0 and b"ptrace" in r.stderr:
        pytest.skip("tracing is not permitted here: %r" % r.stderr)
    assert r.returncode == 0
    assert r.stderr.endswith(PROMPT), r.stderr
    if not configured:
        assert r.stderr == PROMPT
        assert r.stdout.endswith(usage(relayhub_path().encode()))


# ---- certificates in the current directory ----------------------------------

def now():
    return datetime.datetime.now(datetime.timezone.utc)


def test_expired_certificate_warns_and_tls_stays_on(relay, tmp_path, free_port, make_cert):
    make_cert(tmp_path / "relay.pem", not_before=now() - datetime.timedelta(days=30),
              not_after=now() - datetime.timedelta(days=3, hours=5))
    r = run_relay(["-h"], cwd=tmp_path)
    assert r.returncode == 0
    assert r.stdout == (VERSION + b"certificate expired 3 days ago\n\n" + dump() +
                        usage(relayhub_path().encode()))

    started = relay(["-p", free_port, "-c", "1"])
    started.wait_for(LISTENING)
    assert banner(tls=True) in started.out


# A file that is there but does not load says why at start, as a reload would.
NOT_LOADED = {
    "mismatch": b"!! certificate relay.pem: key values mismatch; not loaded\n",
    "rsa1024": b"!! certificate relay.pem: ee key too small; not loaded\n",
    "garbage": b"!! certificate relay.pem: no start line; not loaded\n",
}


@pytest.mark.parametrize("files,tls", [
    ({}, False),
    ({"relay.pem": "ec"}, True),
    ({"relay-ec.pem": "ec"}, True),
    ({"relay.pem": "rsa", "relay-ec.pem": "ec"}, True),
    ({"relay.pem": "mismatch"}, False),
    ({"relay.pem": "mismatch", "relay-ec.pem": "ec"}, True),
    ({"relay.pem": "rsa1024"}, False),  # too weak for the security level
    ({"relay.pem": "garbage"}, False),
], ids=["none", "first", "second", "both", "wrong-key", "wrong-key+second", "weak", "garbage"])
def test_tls_is_available_exactly_when_a_pair_loads(relay, tmp_path, free_port, make_cert,
                                                     files, tls):
    for name, kind in files.items():
        if kind == "mismatch":
            _, other = make_cert(tmp_path / "other.pem")
            make_cert(tmp_path / name, pem_key=other)
        elif kind == "garbage":
            (tmp_path / name).write_text("not a certificate\n")
        else:
            make_cert(tmp_path / name, key_type=kind)
    started = relay(["-p", free_port, "-c", "1"])
    started.wait_for(LISTENING)
    assert bytes(started.out) == (VERSION + NOT_LOADED.get(files.get("relay.pem"), b"") +
                                  dump(port=free_port, connections=1) +
                                  b":: bind(0.0.0.0:%d)  " % free_port + banner(tls) +
                                  b":: waiting for client connection...\n\n")


@pytest.mark.parametrize("certificate, kinds", [(True, b"TLS WSS"),
                                                (False, b"no kind (TLS only, and no certificate)")])
def test_tls_only_names_what_is_served(relay, tmp_path, free_port, make_cert, certificate, kinds):
    if certificate:
        make_cert(tmp_path / "relay.pem")
    started = relay(["-p", free_port, "-c", "1"], env=dict(os.environ, RELAYHUB_TLS_ONLY="1"))
    started.wait_for(LISTENING)
    assert b":: bind(0.0.0.0:%d)  %s  max connections: 1\n" % (free_port, kinds) in started.out
