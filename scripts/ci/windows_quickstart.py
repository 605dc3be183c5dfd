#!/usr/bin/python3
"""The quick start of relayhub.exe under Wine, as a user runs it: the .exe
and a relay.pem in one folder, `relayhub.exe -p PORT`, then two WebSocket
clients, one plain TCP client and one `openssl s_client` (TLS). Whatever one
of them sends must reach each of the others, byte for byte; anything else
fails with the hub's console shown.

    windows_quickstart.py RELAYHUB_EXE [WINE]
"""
import asyncio
import os
import pathlib
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

import websockets

exe = pathlib.Path(sys.argv[1]).resolve()
wine = sys.argv[2] if len(sys.argv) > 2 else "/usr/lib/wine/wine64"
folder = pathlib.Path(tempfile.mkdtemp(prefix="relayhub-quickstart-"))
console = []


def fail(why):
    print("!! quick start: " + why)
    print("".join(console))
    sys.exit(1)


def start_hub():
    """Starts the hub on a free port; a port taken between the choice and
    the bind shows as "!! cannot listen", and another one is tried."""
    for _ in range(5):
        port = random.randint(20000, 60000)
        hub = subprocess.Popen([wine, exe.name, "-p", str(port)], cwd=folder,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
        console.clear()
        ready = threading.Event()

        def pump():
            for raw in iter(lambda: hub.stdout.readline(), b""):
                line = raw.decode("utf-8", "replace")
                console.append(line)
                if "waiting for client connection" in line or line.startswith("!! cannot listen"):
                    ready.set()
            ready.set()

        threading.Thread(target=pump, daemon=True).start()
        if not ready.wait(120):
            hub.kill()
            fail("no listening line within 120 s")
        if any("waiting for client connection" in line for line in console):
            return hub, port
        hub.wait(30)
    fail("no port could be had")


def write_cert():
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                    "/CN=localhost", "-keyout", "key.pem", "-out", "cert.pem"],
                   cwd=folder, check=True, capture_output=True)
    (folder / "relay.pem").write_bytes((folder / "cert.pem").read_bytes() +
                                       (folder / "key.pem").read_bytes())


def wait_label(kind, timeout=30):
    """Waits until the console labels a connection as kind ("... RAW")."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if any(line.rstrip().endswith("  " + kind) for line in console):
            return
        time.sleep(0.05)
    fail(f"no connection was labelled {kind}")


class Stream:
    """A plain TCP or TLS (openssl s_client) client: bytes in, bytes out."""

    def __init__(self, send, recv):
        self.send, self.recv_some, self.got = send, recv, b""

    def expect(self, data, timeout=20):
        end = time.monotonic() + timeout
        while len(self.got) < len(data) and time.monotonic() < end:
            self.got += self.recv_some()
        if self.got[:len(data)] != data:
            fail(f"expected {data!r}, got {self.got!r}")
        self.got = self.got[len(data):]


def plain(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    return Stream(s.sendall, lambda: s.recv(4096)), s


def tls(port):
    p = subprocess.Popen(["openssl", "s_client", "-quiet", "-no_ign_eof", "-connect",
                          f"127.0.0.1:{port}"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)

    def send(data):
        p.stdin.write(data)
        p.stdin.flush()

    return Stream(send, lambda: os.read(p.stdout.fileno(), 4096)), p


async def relay(port):
    url = f"ws://127.0.0.1:{port}/"
    async with websockets.connect(url) as ws1, websockets.connect(url) as ws2:
        raw, raw_socket = plain(port)
        # A plain client is known once it has been quiet for about a second.
        wait_label("RAW")
        sec, tls_process = tls(port)
        wait_label("TLS")
        try:
            loop = asyncio.get_running_loop()

            async def websockets_get(text, sender):
                for ws in (ws1, ws2):
                    if ws is sender:
                        continue
                    got = await asyncio.wait_for(ws.recv(), 20)
                    if got not in (text, text.encode()):
                        fail(f"a WebSocket client got {got!r} instead of {text!r}")

            await ws1.send("from the first websocket")
            await websockets_get("from the first websocket", ws1)
            await loop.run_in_executor(None, raw.expect, b"from the first websocket")
            await loop.run_in_executor(None, sec.expect, b"from the first websocket")
            raw.send(b"from the plain client")
            await loop.run_in_executor(None, sec.expect, b"from the plain client")
            await websockets_get("from the plain client", None)
            sec.send(b"from the TLS client\n")
            await loop.run_in_executor(None, raw.expect, b"from the TLS client\n")
            await websockets_get("from the TLS client\n", None)
        finally:
            raw_socket.close()
            tls_process.kill()
            tls_process.wait()


def main():
    shutil.copy(exe, folder / exe.name)
    write_cert()
    start = time.monotonic()
    hub, port = start_hub()
    try:
        if not any("RAW TLS WS WSS" in line for line in console):
            fail("the hub does not serve TLS with the relay.pem beside it")
        asyncio.run(relay(port))
    finally:
        hub.kill()
        hub.wait(30)
        shutil.rmtree(folder, ignore_errors=True)
    print(f":: quick start under Wine: two WebSocket clients, a plain and a TLS client "
          f"relay to each other ({time.monotonic() - start:.1f} s)")


main()
