"""RELAYHUB_SLOW_RECEIVER_MS: a receiver that stops reading is disconnected
once it has held a sender longer than the limit; unset, it holds its senders
for as long as it likes."""
import hashlib
import os
import re
import socket
import threading
import time

import pytest

from conftest import run_relay
from hub import Hub, free_port, label_pattern

LIMIT_LINE = ":: a receiver that holds a sender longer than %s ms is disconnected\n"


def hub_with(tmp_path, value):
    env = dict(os.environ)
    env.pop("RELAYHUB_SLOW_RECEIVER_MS", None)
    if value is not None:
        env["RELAYHUB_SLOW_RECEIVER_MS"] = value
    return Hub(tmp_path, env=env)


def peer(hub, rcvbuf=None):
    """A plain client, once admitted, and its slot number."""
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect(("127.0.0.1", hub.port))
    slot = hub.wait_for(label_pattern(s.getsockname()[1])).group(2)
    return s, slot


def drain(s, n, into):
    while len(into) < n:
        chunk = s.recv(1 << 20)
        if not chunk:
            return
        into.extend(chunk)


@pytest.mark.parametrize("value, line", [
    (None, None),
    ("", None),
    ("250", LIMIT_LINE % 250),
])
def test_setting_is_announced_only_when_given(tmp_path, value, line):
    hub = hub_with(tmp_path, value)
    text = hub.text
    if line is None:
        assert "RELAYHUB" not in text and "holds a sender" not in text
    else:
        assert line in text
        # The line comes before the listening socket's.
        assert text.index(line) < text.index(":: bind(")
    hub.stop()


@pytest.mark.parametrize("value", ["0", "1s", "-5", "+5", " 5", "86400001", "9" * 30])
def test_malformed_setting_stops_the_start(tmp_path, value):
    env = dict(os.environ, RELAYHUB_SLOW_RECEIVER_MS=value)
    r = run_relay(["-p", str(free_port()), "-c", "1"], tmp_path, env=env)
    assert r.returncode == 2
    shown = value[:64]
    assert r.stdout.decode().endswith(
        '!! RELAYHUB_SLOW_RECEIVER_MS: "%s" is not a number of milliseconds (1 to 86400000); '
        "not started\n" % shown), r.stdout
    assert b":: bind(" not in r.stdout


def test_stalled_receiver_is_disconnected_and_its_sender_resumes(tmp_path):
    # A limit a reader starved by a busy machine never reaches, while the
    # stalled one does.
    hub = hub_with(tmp_path, "2000")
    stalled, stalled_slot = peer(hub, rcvbuf=4096)  # never reads
    reader, _ = peer(hub)
    sender, _ = peer(hub)
    data = hashlib.sha256(b"slow").digest() * (8 * 1024 * 1024 // 32)
    got = bytearray()
    t = threading.Thread(target=drain, args=(reader, len(data), got), daemon=True)
    t.start()
    started = time.monotonic()
    sender.sendall(data)
    t.join(60)
    # Everything reached the reader that kept reading, whole and in order.
    assert bytes(got) == data
    m = hub.wait_for(re.compile(
        r"!! server_%s  slow receiver held a sender (\d+) ms: disconnected\n" % stalled_slot))
    assert 2000 <= int(m.group(1)) < (time.monotonic() - started) * 1000 + 1
    hub.wait_for(":: server_%s.fin  active " % stalled_slot)
    # The stalled client finds its connection closed once it reads again.
    stalled.settimeout(10)
    while stalled.recv(1 << 20):
        pass
    assert hub.text.count("slow receiver held") == 1
    for s in (stalled, reader, sender):
        s.close()
    hub.stop()
