"""How a hub ends, as a supervisor and its clients see it: a start that
cannot listen ends with 2 and says why; SIGTERM or SIGINT stops it politely
(close 1001 to every WebSocket client, close_notify to every TLS client,
one console line, exit 0), and a second signal ends it at once."""
import asyncio
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import time

import pytest
import websockets

from conftest import relayhub_path, run_relay
from hub import Hub

STOPPING = r":: stopping: (\d+) clients closed\n"


def client_tls():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


@pytest.fixture
def tls_hub(tmp_path, make_cert):
    make_cert(tmp_path / "relay.pem")
    hub = Hub(tmp_path, "-c", "8")
    yield hub
    hub.stop()


def wait_exit(hub, timeout=10):
    started = time.monotonic()
    code = hub.proc.wait(timeout)
    return code, time.monotonic() - started


# ---- a start that cannot listen ---------------------------------------------

def test_taken_port_ends_with_2(tmp_path):
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        port = holder.getsockname()[1]
        r = run_relay(["-p", str(port), "-c", "1"], tmp_path)
    assert r.returncode == 2, r.stdout
    assert r.stdout.endswith(
        b"   ^ERROR: 98, Address already in use\n"
        b"!! cannot listen on 0.0.0.0:%d: Address already in use; not started\n" % port)


@pytest.mark.skipif(os.geteuid() == 0 and shutil.which("setpriv") is None,
                    reason="setpriv is not installed")
def test_privileged_port_without_the_capability_names_the_way_out(tmp_path):
    # Without CAP_NET_BIND_SERVICE: root drops it from the bounding set.
    drop = ["setpriv", "--bounding-set", "-net_bind_service"] if os.geteuid() == 0 else []
    r = subprocess.run(drop + [relayhub_path(), "-p", "81", "-c", "1"], cwd=tmp_path,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    if b"Operation not permitted" in r.stderr:
        pytest.skip("setpriv may not change the bounding set here: %r" % r.stderr)
    if b"waiting for client connection" in r.stdout:
        pytest.skip("this system lets anyone bind port 81")
    assert r.returncode == 2, r.stdout
    assert r.stdout.endswith(
        b"!! cannot listen on 0.0.0.0:81: Permission denied; not started\n"
        b"!! ports below 1024 need CAP_NET_BIND_SERVICE: choose one above 1023 (-p 8081) "
        b"or grant that capability\n"), r.stdout


# ---- the polite stop --------------------------------------------------------

@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["TERM", "INT"])
def test_stop_says_goodbye_to_every_client(tls_hub, sig):
    hub = tls_hub

    async def scenario():
        # One after the other: a SYN line that comes between takes a label away.
        ws = await websockets.connect("ws://127.0.0.1:%d/" % hub.port)
        assert hub.label_of(ws.local_address[1]) == "WS"
        wss = await websockets.connect("wss://127.0.0.1:%d/" % hub.port, ssl=client_tls())
        assert hub.label_of(wss.local_address[1]) == "WSS"
        # A TLS client that tells a close_notify from a connection that just ends.
        ctx = client_tls()
        tls = ctx.wrap_socket(socket.create_connection(("127.0.0.1", hub.port)),
                              suppress_ragged_eofs=False)
        tls.sendall(b"hi from tls\n")
        assert hub.label_of(tls.getsockname()[1]) == "TLS"
        raw = socket.create_connection(("127.0.0.1", hub.port))
        raw.sendall(b"hi from raw\n")
        assert hub.label_of(raw.getsockname()[1]) == "RAW"
        # What was handed to a client before the stop still reaches it.
        await ws.send("last words")
        while await wss.recv() != "last words":
            pass
        hub.proc.send_signal(sig)
        codes = []
        for s in (ws, wss):
            with pytest.raises(websockets.ConnectionClosed) as closed:
                while True:
                    await s.recv()
            codes.append(closed.value.rcvd.code if closed.value.rcvd else None)
        tls.settimeout(10)
        got = b""
        while True:
            chunk = tls.recv(4096)  # b"" only after a close_notify
            if not chunk:
                break
            got += chunk
        raw.settimeout(10)
        rest = b""
        while chunk := raw.recv(4096):
            rest += chunk
        return codes, got, rest

    codes, got, rest = asyncio.run(scenario())
    assert codes == [1001, 1001]
    assert b"last words" in got and b"last words" in rest
    code, _ = wait_exit(hub)
    assert code == 0
    m = hub.wait_for(re.compile(STOPPING))
    assert m.group(1) == "4"
    assert ".fin  active" not in hub.text  # the summary replaces the end lines


def test_stop_of_an_idle_hub_is_quick(tmp_path):
    hub = Hub(tmp_path, "-c", "2")
    started = time.monotonic()
    hub.proc.send_signal(signal.SIGTERM)
    assert hub.proc.wait(10) == 0
    assert time.monotonic() - started < 5
    assert hub.text.endswith(":: waiting for client connection...\n\n"
                             ":: stopping: 0 clients closed\n")


# One signal: the stop overruns its limit (also what two signals become when
# they arrive before the first is taken). Two: the second ends it at once.
@pytest.mark.parametrize("signals", [1, 2])
def test_a_stop_held_by_a_stuck_receiver_still_ends_with_0(tmp_path, signals):
    hub = Hub(tmp_path, "-c", "2")
    # A receiver that never reads: its writer is stuck in a send when the stop comes.
    stuck = socket.socket()
    stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stuck.connect(("127.0.0.1", hub.port))
    hub.label_of(stuck.getsockname()[1])
    sender = socket.create_connection(("127.0.0.1", hub.port))
    hub.label_of(sender.getsockname()[1])
    sender.setblocking(False)
    blob = b"x" * 65536
    deadline = time.monotonic() + 10
    try:
        while time.monotonic() < deadline:
            sender.send(blob)
    except BlockingIOError:
        pass  # the hub holds the sender now: the receiver is full
    for _ in range(signals):
        hub.proc.send_signal(signal.SIGTERM)
    assert hub.proc.wait(10) == 0
    stuck.close()
    sender.close()


# ---- Chromium sees 1001 -----------------------------------------------------

OPEN = """new Promise(resolve => {
  const ws = window.ws = new WebSocket(%s);
  window.wsEnd = null;
  ws.onclose = e => { window.wsEnd = {code: e.code, clean: e.wasClean}; };
  ws.onopen = () => resolve('open');
  ws.onerror = () => resolve('error');
})"""

CLOSED = """new Promise(resolve => {
  const t0 = Date.now();
  const poll = () => {
    if (window.wsEnd !== null || Date.now() - t0 > 15000) resolve(window.wsEnd);
    else setTimeout(poll, 20);
  };
  poll();
})"""


@pytest.mark.parametrize("scheme", ["ws", "wss"])
def test_browser_sees_going_away(browser, tls_hub, scheme):
    hub = tls_hub

    async def scenario():
        async with browser.devtools() as cdp:
            label = "  %s\n" % scheme.upper()
            url = json.dumps("%s://127.0.0.1:%d/" % (scheme, hub.port))
            assert await browser.evaluate(cdp, OPEN % url) == "open"
            hub.wait_for(label)
            hub.proc.send_signal(signal.SIGTERM)
            return await browser.evaluate(cdp, CLOSED)

    closed = asyncio.run(scenario())
    assert closed == {"code": 1001, "clean": True}
    assert hub.proc.wait(10) == 0
