#!/usr/bin/python3
"""Drives an installed relayhub, traced by strace, through one session of every
client kind and fails when it made a system call, or opened a socket of an
address family, that the service unit would refuse (SystemCallFilter,
RestrictAddressFamilies).

usage: service_syscalls.py UNIT_FILE RUN_DIR PORT -- COMMAND...
COMMAND starts the relay (e.g. under setpriv as the service's user) in RUN_DIR,
which holds relay.pem; the trace is written to RUN_DIR/trace. The relay
listens on both families (RELAYHUB_LISTEN=::): the plain client comes over
IPv6. After the session the relay is sent SIGHUP, as the unit's ExecReload
does, and must read its certificate again and serve TLS with it. When
RELAYHUB_METRICS is set, one scrape must count the session's clients."""
import asyncio
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import time

import websockets


def filter_syscalls(group, seen=None):
    """Expands a systemd syscall group, with the groups nested in it."""
    seen = seen if seen is not None else set()
    out = subprocess.run(["systemd-analyze", "syscall-filter", group], check=True,
                         capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines()[1:]:
        word = line.split("#")[0].strip()
        if not word:
            continue
        if word.startswith("@"):
            if word not in seen:
                seen.add(word)
                names |= filter_syscalls(word, seen)
        else:
            names.add(word)
    return names


def unit_setting(unit_file, key):
    """The words of every allowing (not ~) line of a setting in the unit."""
    return [w for m in re.finditer(rf"^{key}=([^~].*)$", open(unit_file).read(), re.M)
            for w in m.group(1).split()]


def unit_filter(unit_file):
    allowed = set()
    for w in unit_setting(unit_file, "SystemCallFilter"):
        allowed |= filter_syscalls(w) if w.startswith("@") else {w}
    return allowed


def wait_port(port, proc):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.2)
    sys.exit("!! relayhub did not start listening")


async def session(port):
    insecure = ssl.create_default_context()
    insecure.check_hostname = False
    insecure.verify_mode = ssl.CERT_NONE
    raw = socket.create_connection(("::1", port))
    tls = insecure.wrap_socket(socket.create_connection(("127.0.0.1", port)),
                               server_hostname="localhost")
    async with websockets.connect(f"ws://127.0.0.1:{port}/") as ws, \
            websockets.connect(f"wss://127.0.0.1:{port}/", ssl=insecure) as wss:
        await asyncio.sleep(0.5)  # every slot admitted before anyone sends
        raw.sendall(b"hello")
        assert await ws.recv() == "hello"
        assert await wss.recv() == "hello"
        await ws.send(b"\xff\x01")  # not UTF-8: a binary frame to wss
        assert await wss.recv() == b"\xff\x01"
        got = b""
        while len(got) < 7:
            got += tls.recv(64)
        assert got == b"hello\xff\x01", got
    raw.close()
    tls.close()


def scrape(address):
    """GET /metrics from ADDRESS:PORT; the body."""
    host, port = address.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=5) as s:
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    head, _, body = reply.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200"), head
    return body.decode()


def reload(relay_pid, out, port):
    """SIGHUP to the relay (not to its tracer): a reloaded line, then TLS on."""
    children = open(f"/proc/{relay_pid}/task/{relay_pid}/children").read().split()
    os.kill(int(children[0]), signal.SIGHUP)
    deadline = time.monotonic() + 10
    while b":: certificate reloaded from relay.pem" not in out.peek():
        if time.monotonic() > deadline:
            sys.exit("!! no reload line after SIGHUP")
        time.sleep(0.1)
    insecure = ssl.create_default_context()
    insecure.check_hostname = False
    insecure.verify_mode = ssl.CERT_NONE
    with insecure.wrap_socket(socket.create_connection(("127.0.0.1", port)),
                              server_hostname="localhost") as tls:
        assert tls.version() is not None


class Output:
    """The relay's output, read as it comes so that it can be looked at."""

    def __init__(self, stream):
        import threading
        self.data = b""
        self.stream = stream
        self.thread = threading.Thread(target=self.pump, daemon=True)
        self.thread.start()

    def pump(self):
        for chunk in iter(lambda: self.stream.read1(4096), b""):
            self.data += chunk

    def peek(self):
        return self.data


def main():
    unit, run_dir, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    command = sys.argv[sys.argv.index("--") + 1:]
    trace = f"{run_dir}/trace"
    relay = subprocess.Popen(["strace", "-f", "-qq", "-o", trace, *command], cwd=run_dir,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             start_new_session=True)
    output = Output(relay.stdout)
    try:
        wait_port(port, relay)
        asyncio.run(session(port))
        if os.environ.get("RELAYHUB_METRICS"):
            body = scrape(os.environ["RELAYHUB_METRICS"])
            # RAW counts the probe that waited for the port as well.
            for kind in ("RAW", "TLS", "WS", "WSS"):
                m = re.search(rf'^relayhub_connections_total{{kind="{kind}"}} (\d+)$', body, re.M)
                assert m and int(m.group(1)) >= 1, body
        reload(relay.pid, output, port)
        time.sleep(0.5)
    finally:
        # The signal reaches the relay itself, not only its tracer.
        os.killpg(relay.pid, signal.SIGTERM)
        relay.wait(timeout=30)
        output.thread.join(timeout=10)
        out = output.data.decode(errors="replace")
    # What runs before the relay's own execve (the wrapper that drops the
    # privileges) is not the relay's.
    lines = open(trace).read().splitlines()
    start = next(i for i, line in enumerate(lines)
                 if re.search(r'execve\("[^"]*relayhub".*= 0$', line))
    used, families = set(), set()
    for line in lines[start + 1:]:
        m = re.match(r"\d+\s+(?:<\.\.\. )?(\w+)[( ]", line)
        if m and m.group(1) not in ("exited", "killed"):
            used.add(m.group(1))
        m = re.match(r"\d+\s+socket\((AF_\w+)", line)
        if m:
            families.add(m.group(1))
    refused = sorted(used - unit_filter(unit))
    refused += sorted(families - set(unit_setting(unit, "RestrictAddressFamilies")))
    print(f":: {len(used)} system calls and {' '.join(sorted(families))}, all allowed by the unit"
          if not refused else
          f"!! system calls or address families the unit refuses: {' '.join(refused)}")
    # Listening with TLS on both families, and the arena locked through the
    # unit's capability.
    if refused or f"bind([::]:{port})  RAW TLS WS WSS" not in out or "[LOCKED]" not in out \
            or ":: SYN from [::1]:" not in out:
        print(out)
        sys.exit(1)


main()
