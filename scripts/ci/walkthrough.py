#!/usr/bin/python3
"""A newcomer's first hour, as the README tells it: a fresh clone, the quick
start (./scripts/run, two chat clients and nc), Ctrl+C, the certificate
recipe, TLS and WSS, the landing page. Every step is checked; the first that fails ends the
walk with a "!! " line and exit code 1.

usage: walkthrough.py REPOSITORY   (a clone of its committed HEAD is walked)
"""
import asyncio
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

import websockets

TIMEOUT = 900  # the first build of a fresh clone, on a busy machine


def fail(what):
    print("!! walkthrough: " + what, flush=True)
    sys.exit(1)


def step(what):
    print(":: walkthrough: " + what, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Run:
    """./scripts/run with arguments, its output collected as it comes."""

    def __init__(self, clone, *args, env=None):
        self.proc = subprocess.Popen(["./scripts/run", *args], cwd=clone, env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, start_new_session=True)
        self.out, self.err = bytearray(), bytearray()
        for stream, buf in ((self.proc.stdout, self.out), (self.proc.stderr, self.err)):
            threading.Thread(target=self._pump, args=(stream, buf), daemon=True).start()

    @staticmethod
    def _pump(stream, buf):
        while chunk := stream.read1(65536):
            buf.extend(chunk)

    @property
    def text(self):
        return self.out.decode(errors="replace")

    def wait_for(self, pattern, timeout=60):
        deadline = time.monotonic() + timeout
        while not re.search(pattern, self.text):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                fail("relayhub never printed %r\n--- stdout:\n%s\n--- stderr:\n%s"
                     % (pattern, self.text, self.err.decode(errors="replace")))
            time.sleep(0.05)

    def interrupt(self):
        """Ctrl+C: the terminal sends SIGINT to the whole foreground group."""
        os.killpg(self.proc.pid, signal.SIGINT)
        try:
            return self.proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            fail("relayhub did not end within 10 s of Ctrl+C")


async def chat(hub, port, scheme, context=None):
    """Two chat tabs and nc: what each types reaches the other two."""
    a = await websockets.connect("%s://localhost:%d/" % (scheme, port), ssl=context)
    b = await websockets.connect("%s://localhost:%d/" % (scheme, port), ssl=context)
    nc = subprocess.Popen(["nc", "localhost", str(port)], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE)
    # A client that only listens is admitted once the admission's peeks end.
    hub.wait_for(r"  RAW\n")
    await a.send("hello from tab A\n")
    got = await asyncio.wait_for(b.recv(), 10)
    if got != "hello from tab A\n":
        fail("tab B got %r" % got)
    line = nc.stdout.readline()
    if line != b"hello from tab A\n":
        fail("nc got %r" % line)
    nc.stdin.write(b"hello from nc\n")
    nc.stdin.flush()
    for who in (a, b):
        got = await asyncio.wait_for(who.recv(), 10)
        if got != "hello from nc\n":
            fail("a tab got %r from nc" % got)
    return a, b, nc


async def closed_with(ws):
    try:
        while True:
            await asyncio.wait_for(ws.recv(), 10)
    except websockets.ConnectionClosed as e:
        return e.rcvd.code if e.rcvd else None


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    work = tempfile.mkdtemp(prefix="walkthrough.")
    clone = os.path.join(work, "relayhub")

    step("a fresh clone")
    subprocess.run(["git", "clone", "--quiet", sys.argv[1], clone], check=True)
    if shutil.which("ccache"):  # the same build as a newcomer's, only sooner
        os.environ.update(CMAKE_CXX_COMPILER_LAUNCHER="ccache", CMAKE_C_COMPILER_LAUNCHER="ccache",
                          CCACHE_BASEDIR=work, CCACHE_NOHASHDIR="1")

    # ---- the quick start -----------------------------------------------------
    port = free_port()  # the README's 8081, unless that is taken here
    step("./scripts/run -p %d builds and starts relayhub" % port)
    hub = Run(clone, "-p", str(port))
    hub.wait_for(r":: waiting for client connection\.\.\.\n\n", timeout=TIMEOUT)
    if b":: building" not in hub.err:
        fail("./scripts/run showed no build progress:\n" + hub.err.decode(errors="replace"))
    if not re.search(r":: bind\(0\.0\.0\.0:%d\)  RAW WS  max connections: 32\n" % port, hub.text):
        fail("bind line:\n" + hub.text)

    step("two chat tabs and nc talk through it")

    async def quick_start():
        a, b, nc = await chat(hub, port, "ws")
        step("Ctrl+C stops it: the tabs see 1001, nc sees the end")
        code = hub.interrupt()
        codes = [await closed_with(a), await closed_with(b)]
        rest = nc.stdout.read()  # the end of the connection
        nc.stdin.close()  # Ctrl+D
        nc.wait(10)
        return code, codes, rest

    code, codes, rest = asyncio.run(quick_start())
    if code != 0 or codes != [1001, 1001]:
        fail("Ctrl+C: exit code %s, close codes %s" % (code, codes))
    if not re.search(r":: stopping: 3 clients closed\n$", hub.text):
        fail("no stopping line:\n" + hub.text)

    # ---- the certificate recipe ----------------------------------------------
    step("the certificate recipe leaves nothing for git to commit")
    subprocess.run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                   "-days 30 -subj /CN=localhost -keyout key.pem -out cert.pem 2>/dev/null && "
                   "cat cert.pem key.pem > relay.pem && rm key.pem cert.pem",
                   shell=True, cwd=clone, check=True)
    status = subprocess.run(["git", "status", "--porcelain"], cwd=clone, capture_output=True,
                            check=True).stdout
    if status:
        fail("git status after the recipe:\n" + status.decode())

    step("with relay.pem, TLS and WSS are served")
    hub = Run(clone, "-p", str(port))
    hub.wait_for(r"RAW TLS WS WSS  max connections: 32\n:: waiting for client connection")
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE

    async def secure():
        a, b, nc = await chat(hub, port, "wss", context)
        code = hub.interrupt()
        codes = [await closed_with(a), await closed_with(b)]
        nc.stdout.read()
        nc.stdin.close()
        nc.wait(10)
        return code, codes

    code, codes = asyncio.run(secure())
    if code != 0 or codes != [1001, 1001]:
        fail("Ctrl+C over WSS: exit code %s, close codes %s" % (code, codes))

    # ---- the landing page (RELAYHUB_PAGE=1) -------------------------------------
    step("RELAYHUB_PAGE=1: the chat page over http and https, /healthz for a load balancer")
    hub = Run(clone, "-p", str(port), env=dict(os.environ, RELAYHUB_PAGE="1"))
    hub.wait_for(r":: waiting for client connection\.\.\.\n")

    def get(path, secure=False):
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            conn = context.wrap_socket(raw, server_hostname="localhost") if secure else raw
            conn.sendall(b"GET %s HTTP/1.1\r\nHost: localhost:%d\r\n\r\n" % (path, port))
            answer = bytearray()
            while chunk := conn.recv(65536):
                answer += chunk
            return bytes(answer)

    for secure in (False, True):
        page = get(b"/", secure)
        if not page.startswith(b"HTTP/1.1 200 OK\r\n") or b"<title>relayhub chat</title>" not in page:
            fail("GET / (%s) answered %r" % ("https" if secure else "http", page[:200]))
    health = get(b"/healthz")
    if not health.startswith(b"HTTP/1.1 200 OK\r\n") or not health.endswith(b"\r\n\r\nok\n"):
        fail("GET /healthz answered %r" % health)
    if hub.interrupt() != 0:
        fail("the page's hub did not stop with 0")

    step("relayhub --version")
    version = subprocess.run([os.path.join(clone, "build/release/relayhub"), "--version"],
                             capture_output=True, check=True).stdout
    if not re.fullmatch(rb"relayhub \d+\.\d+\nOpenSSL .*\n", version):
        fail("--version printed %r" % version)

    shutil.rmtree(work)
    step("done")


if __name__ == "__main__":
    main()
