"""The command line as an operator types it: exact standard output, nothing on
standard error, exit code 0. Every case that would start the relay carries
-h, so that it prints its configuration and the usage text and ends."""

import os
import ssl

import pytest

from conftest import run_relay

# The relay prints the version of the OpenSSL it is linked with: this
# Python's, unless the relay was built against another one (the Windows
# build's own), which the run then names.
VERSION = (os.environ.get("RELAYHUB_OPENSSL_VERSION") or ssl.OPENSSL_VERSION).encode() + b"\n"
REDUCED = b"!! Q_SOCKET::config()  number of connections reduced to: 32\n\n"


def dump(port=81, connections=32, packet=4096):
    return (b":: config ::\n"
            b"  print:1, print_once:0, listen:1, write:1, connections:%d\n"
            b"  verbose:1, quiet:0, packet_length_r:%d\n"
            b"  so_type:1, so_protocol:6\n"
            b"  addr_local  :%d\n"
            b"  addr_remote :0\n\n"
            b":: ------ ::\n") % (connections, packet, port)


def usage(argv0):
    # A relay run under Wine is named as Windows names the program it runs,
    # whatever started it: the run says how.
    argv0 = os.environ.get("RELAYHUB_PROGRAM_NAME", "").encode() or argv0
    rule = b"-" * 79 + b"\n"
    return (b":: WebSocket relay utility  relayhub 0.1 (2026-12)\n" + rule +
            b":: Relay data between WebSocket, TCP and TLS clients.\n" + rule +
            b":: usage ::\n"
            b"\t%s <-p listen port>\n"
            b"\t[-p listen port]\n"
            b"\t[-c 1 to 32 connections]\n"
            b"\t[-L 1472|1405|1422|65112|65507       packet length]\n"
            b"\n"
            b":: example ::\n"
            b"\t%s\n"
            b"\t%s -p 81\n"
            b"\n"
            b"\n") % (argv0, argv0, argv0)


CASES = [
    # (arguments, what precedes the dump, dump parameters)
    (["-h"], b"", {}),
    (["--help"], b"", {}),
    (["--HELP"], b"", {}),
    (["--Help"], b"", {}),
    (["-hp81"], b"", {"port": 81}),
    (["-hp8081"], b"", {"port": 8081}),
    (["-p0"], b"", {"port": 0}),
    (["-p", "-c"], b"", {"port": 0}),
    (["--port", "81"], b"", {"port": 0}),
    (["--helpme"], b"", {"port": 0}),
    (["-p70000", "-h"], b"", {"port": 4464}),
    (["-p", "70000", "-h"], b"", {"port": 4464}),
    (["-c40", "-h"], REDUCED, {}),
    (["-c65568", "-h"], b"", {}),
    (["-c-1", "-h"], REDUCED, {}),
    (["-c0", "-h"], b"", {}),
    (["-c", "7", "-h"], b"", {"connections": 7}),
    (["-h", "-p"], b"", {}),
    (["-L1472", "-h"], b"", {"packet": 1472}),
    (["-p", "  +8081abc", "-h"], b"", {"port": 8081}),
    (["-h", "plain", "words", "-"], b"", {}),
    # numbers beyond 64 bits saturate to the signed 32-bit range first
    (["-L" + "9" * 40, "-h"], b"", {"packet": 2147483647}),
    (["-L-" + "9" * 40, "-h"], b"", {"packet": 2147483648}),
    (["-p" + "9" * 40, "-h"], b"", {"port": 65535}),
    (["-c" + "9" * 40, "-h"], REDUCED, {}),
]


@pytest.mark.parametrize("args,before,params", CASES, ids=[" ".join(c[0])[:40] for c in CASES])
def test_command_line(relayhub, tmp_path, args, before, params):
    r = run_relay(args, cwd=tmp_path)
    assert r.returncode == 0
    assert r.stderr == b""
    assert r.stdout == VERSION + before + dump(**params) + usage(relayhub.encode())


def test_program_name_is_printed_as_given(tmp_path):
    argv0 = b"./relay\xff\xfe-\xc3\xa9"  # not UTF-8, then UTF-8
    r = run_relay(["-h"], cwd=tmp_path, argv0=argv0)
    assert r.returncode == 0
    assert r.stdout == VERSION + dump() + usage(argv0)


BAD_INPUT = [
    # (arguments, dump parameters); -h is added to each
    ([b"-\xff\xfe\x80p8081"], {"port": 8081}),  # bytes that are not UTF-8 are skipped
    ([b"-p", b"\xff81"], {"port": 0}),
    # not the word help: scanned, so h asks for help and p takes the next
    # argument (the -h added below) as its value
    ([b"--\xe2\x80\x8bhelp"], {"port": 0}),
    (["-" + "x" * 100000], {}),
    (["-p" + "1" * 100000], {"port": 65535}),
    (["-L" + " " * 50000 + "1472"], {"packet": 1472}),
    (["-" + "hpc" * 30000], {"port": 0}),
    (["-q"] * 5000, {}),
    ([""], {}),
]


@pytest.mark.parametrize("args", [["--version"], ["-V"], ["-p", "8081", "--version"]])
def test_version_is_printed_and_nothing_starts(tmp_path, args):
    r = run_relay(args, cwd=tmp_path)
    assert r.returncode == 0
    assert r.stderr == b""
    assert r.stdout == b"relayhub 0.1\n" + VERSION


@pytest.mark.parametrize("args,params", BAD_INPUT, ids=range(len(BAD_INPUT)))
def test_bad_input_never_crashes_or_hangs(relayhub, tmp_path, args, params):
    r = run_relay(list(args) + ["-h"], cwd=tmp_path, timeout=30)
    assert r.returncode == 0
    assert r.stderr == b""
    assert r.stdout == VERSION + dump(**params) + usage(relayhub.encode())
