"""Shared helpers for the end-to-end tests of relayhub.

Fixtures:
  relayhub     path of the binary under test ($RELAYHUB, set by CTest)
  make_cert    make_cert(path, ...) writes a self-signed certificate and its
               key into one PEM file with the openssl command-line tool
  free_port    a TCP port that nothing is bound to right now (unused_port())
  relay        starts relayhub with arguments in a directory; stopped at the
               end of the test
  hub          a relay with a certificate on a free port, shared by a module
               (hub.Hub); tests using it start once earlier connections ended
  browser      headless Chromium shared by a module (browser.Browser); skips
               the test where Chromium cannot start
Module functions run_relay() and sanitizer_build() serve tests that do not
need a fixture.

$RELAYHUB_SKIPS may name a skip list: one entry per line, a test id pattern
(fnmatch, e.g. "test_cli.py::test_usage*"), a space and the reason.
Every test an entry matches is skipped with that reason; an entry that
matches no test fails the run, so that the list never outlives its tests.
"""

import datetime
import errno
import fnmatch
import os
import pathlib
import random
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time

import pytest


def relayhub_path():
    path = os.environ.get("RELAYHUB")
    if not path or not os.access(path, os.X_OK):
        pytest.fail("RELAYHUB must name the built relayhub binary (CTest sets it)")
    return path


def sanitizer_build():
    """True when the binary under test was built with a sanitizer."""
    cache = pathlib.Path(os.environ.get("RELAYHUB_BUILD", "")) / "CMakeCache.txt"
    if not cache.is_file():
        return False
    m = re.search(r"^RELAY_SANITIZE:\w+=(\S*)$", cache.read_text(), re.M)
    return bool(m and m.group(1))


_SANITIZER_OPTIONS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS")


def relay_env(env):
    """The environment for a relay process: a test's own environment still
    carries the run's sanitizer options, so the relay's reports land where
    the run looks for them. None (inherit everything) stays None."""
    if env is None:
        return None
    env = dict(env)
    for name in _SANITIZER_OPTIONS:
        if name in os.environ:
            env.setdefault(name, os.environ[name])
    return env


def _skip_list(path):
    entries = []
    for n, line in enumerate(pathlib.Path(path).read_text().splitlines(), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        pattern, _, reason = line.partition(" ")
        if not reason.strip():
            raise pytest.UsageError("%s:%d: a skip needs a reason" % (path, n))
        entries.append((pattern, reason.strip()))
    return entries


def pytest_collection_modifyitems(config, items):
    path = os.environ.get("RELAYHUB_SKIPS")
    if not path:
        return
    entries = _skip_list(path)
    used = set()
    for item in items:
        for pattern, reason in entries:
            if fnmatch.fnmatchcase(item.nodeid, pattern):
                item.add_marker(pytest.mark.skip(reason=reason))
                used.add(pattern)
                break
    # A run of a few files sees only their tests: only entries for those
    # files can be checked.
    files = {item.nodeid.split("::", 1)[0] for item in items}
    stale = [p for p, _ in entries
             if p not in used and p.split("::", 1)[0] in files]
    if stale:
        raise pytest.UsageError("%s: no test matches %s" % (path, ", ".join(stale)))


@pytest.fixture(scope="session")
def relayhub():
    return relayhub_path()


def run_relay(args, cwd, timeout=30, argv0=None, **kw):
    """Runs relayhub to its end; arguments may be str or bytes. Returns the
    CompletedProcess with stdout and stderr as bytes."""
    binary = relayhub_path()
    argv = [argv0 if argv0 is not None else binary] + list(args)
    if "env" in kw:
        kw["env"] = relay_env(kw["env"])
    return subprocess.run(argv, executable=binary, cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout, **kw)


def unused_port():
    """A TCP port that nothing is bound to right now, below the system's
    ephemeral range: the system never hands it to another socket of its own
    accord (a client's connection, a listener on port 0) between this choice
    and the bind that follows it; only a port chosen the same way could be."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    low = max(low, 2048)
    for _ in range(1000):
        port = random.randrange(max(1024, low - 16384), low)
        with socket.socket() as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
        with socket.socket(socket.AF_INET6) as s:
            try:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                s.bind(("::", port))
            except OSError as e:
                if e.errno != errno.EADDRNOTAVAIL:
                    continue
        return port
    pytest.fail("no unused port below %d" % low)


@pytest.fixture
def free_port():
    return unused_port()


# ---- certificates ----------------------------------------------------------

_CA_CONFIG = """\
[ ca ]
default_ca = ca_default
[ ca_default ]
dir = .
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = policy_any
unique_subject = no
email_in_dn = no
[ policy_any ]
commonName = supplied
"""


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=120)


def _asn1_time(t):
    return t.astimezone(datetime.timezone.utc).strftime("%Y%m%d%H%M%SZ")


def new_key(directory, key_type="ec"):
    """Generates a private key ("ec": P-256, "rsa": 2048 bits, "rsa1024")
    and returns its PEM text."""
    options = {
        "ec": ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"],
        "rsa": ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"],
        "rsa1024": ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"],
    }[key_type]
    with tempfile.TemporaryDirectory(dir=directory) as work:
        _openssl("genpkey", *options, "-out", "key.pem", cwd=work)
        return pathlib.Path(work, "key.pem").read_text()


def new_cert(directory, key_pem, not_before, not_after, cn="localhost"):
    """Signs a self-signed certificate for key_pem valid from not_before to
    not_after (aware or UTC datetimes, to the second) and returns its PEM
    text. `openssl ca` takes explicit dates on every OpenSSL 3 release."""
    with tempfile.TemporaryDirectory(dir=directory) as work:
        w = pathlib.Path(work)
        (w / "ca.cnf").write_text(_CA_CONFIG)
        (w / "index.txt").write_text("")
        (w / "serial").write_text("%016X\n" % int.from_bytes(os.urandom(7), "big"))
        (w / "key.pem").write_text(key_pem)
        _openssl("req", "-new", "-key", "key.pem", "-subj", "/CN=" + cn, "-out", "csr.pem", cwd=w)
        _openssl("ca", "-batch", "-config", "ca.cnf", "-selfsign", "-keyfile", "key.pem",
                 "-in", "csr.pem", "-out", "cert.pem", "-notext",
                 "-startdate", _asn1_time(not_before), "-enddate", _asn1_time(not_after), cwd=w)
        return (w / "cert.pem").read_text()


def write_cert(path, key_type="ec", days=30, not_before=None, not_after=None, cn="localhost",
               key_pem=None, pem_key=None):
    """Writes a PEM file holding a self-signed certificate and a private key.

    Validity: from not_before (default: a day ago) to not_after (default:
    `days` from now); a not_after in the past makes an expired certificate.
    key_pem: use this key instead of a new one of key_type. pem_key: write
    this key into the file instead of the certificate's own (a mismatch).
    Returns (path, key_pem)."""
    path = pathlib.Path(path)
    now = datetime.datetime.now(datetime.timezone.utc)
    not_before = not_before or now - datetime.timedelta(days=1)
    not_after = not_after or now + datetime.timedelta(days=days)
    key_pem = key_pem or new_key(path.parent, key_type)
    cert_pem = new_cert(path.parent, key_pem, not_before, not_after, cn)
    path.write_text(cert_pem + (pem_key or key_pem))
    return path, key_pem


@pytest.fixture
def make_cert():
    return write_cert


# ---- a running relay -------------------------------------------------------

class Relay:
    """relayhub running in the background; both streams are collected as
    they arrive so that a test can wait for a line."""

    def __init__(self, args, cwd, env=None, binary=None):
        binary = binary or relayhub_path()
        self.proc = subprocess.Popen([binary, *args], cwd=cwd, env=relay_env(env), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = bytearray()
        self.err = bytearray()
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._readers = [threading.Thread(target=self._pump, args=(self.proc.stdout, self.out),
                                          daemon=True),
                         threading.Thread(target=self._pump, args=(self.proc.stderr, self.err),
                                          daemon=True)]
        for t in self._readers:
            t.start()

    def _pump(self, stream, buf):
        while True:
            chunk = stream.read1(65536)
            with self._changed:
                if not chunk:
                    self._changed.notify_all()
                    return
                buf.extend(chunk)
                self._changed.notify_all()

    def wait_for(self, pattern, stream="out", timeout=20, start=0):
        """Waits until the stream (from byte offset start) matches pattern
        (bytes regex); returns the match, or fails the test when the time runs
        out or the relay ends."""
        rx = re.compile(pattern)
        buf = self.out if stream == "out" else self.err
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                m = rx.search(bytes(buf), start)
                if m:
                    return m
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not any(
                        t.is_alive() for t in self._readers)):
                    pytest.fail("relayhub never printed %r\n--- stdout:\n%s\n--- stderr:\n%s" % (
                        pattern, bytes(self.out).decode(errors="replace"),
                        bytes(self.err).decode(errors="replace")))
                self._changed.wait(min(left, 0.2))

    def stop(self, sig=signal.SIGTERM, timeout=20):
        """Ends the relay (no-op if it has ended) and returns its exit code."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        for t in self._readers:
            t.join(5)
        return code


@pytest.fixture
def relay(tmp_path):
    """relay(args, cwd=tmp_path) starts relayhub; every relay started through
    this fixture is stopped when the test ends."""
    started = []

    def start(args, cwd=None, env=None):
        r = Relay([str(a) for a in args], cwd or tmp_path, env)
        started.append(r)
        return r

    yield start
    for r in started:
        r.stop()


# ---- a relay shared by a test module ---------------------------------------

@pytest.fixture(scope="module")
def hub(tmp_path_factory):
    """A relay serving all four kinds (it has a certificate), shared by a module."""
    from hub import Hub

    d = tmp_path_factory.mktemp("hub")
    write_cert(d / "relay.pem")
    h = Hub(str(d))
    yield h
    h.stop()


@pytest.fixture(scope="module")
def browser():
    from browser import Browser

    b = Browser()
    yield b
    b.close()


@pytest.fixture(autouse=True)
def settled(request):
    """Each test that uses the shared relay starts once the last test's
    connections have ended."""
    if "hub" in request.fixturenames:
        request.getfixturevalue("hub").settle()
    yield
