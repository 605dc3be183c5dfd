"""Receivers that stop taking data: one whose host vanished (every packet to
and from it dropped by a firewall rule, no FIN, no reset) is given up within
the relay's bound, so its senders go on; one that is alive but does not read
holds its senders, also past that bound, until it reads again."""
import os
import shutil
import socket
import struct
import subprocess
import threading
import time

import pytest

from hub import Hub

BOUND = 30 + 30  # the relay's 30 s bound and a margin for retransmission back-off
HOLD = 30 + 10  # past the bound
CHUNK = 8192


class Sender(threading.Thread):
    """Streams consecutive 64-bit big-endian word numbers at a moderate
    rate; `sent` counts the bytes the system took."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sent = 0
        self.halt = threading.Event()

    def run(self):
        word = 0
        try:
            while not self.halt.is_set():
                words = CHUNK // 8
                self.sock.sendall(struct.pack(">%dQ" % words, *range(word, word + words)))
                word += words
                self.sent += CHUNK
                time.sleep(0.005)
        except OSError:
            pass


class Receiver(threading.Thread):
    """Reads while `reading` is set and checks that the stream is the
    sender's word sequence, unbroken; `got` counts bytes, `fault` tells the
    first break."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.settimeout(0.2)
        self.got = 0
        self.fault = None
        self.reading = threading.Event()
        self.reading.set()
        self.halt = threading.Event()

    def run(self):
        pending = b""
        word = 0
        while not self.halt.is_set():
            if not self.reading.wait(0.2):
                continue
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            if not data:
                return
            self.got += len(data)
            pending += data
            whole = len(pending) // 8 * 8
            for (w,) in struct.iter_unpack(">Q", pending[:whole]):
                if w != word and self.fault is None:
                    self.fault = "word %d where %d was due" % (w, word)
                word += 1
            pending = pending[whole:]


def progress(count, seconds):
    """How much count() grew over the given time."""
    before = count()
    time.sleep(seconds)
    return count() - before


def wait_until(condition, timeout, step=0.2):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(step)
    return True


def admitted(hub, sock):
    port = sock.getsockname()[1]
    hub.label_of(port)
    text = hub.text
    at = text.index("SYN from 127.0.0.1:%d  :: server_" % port)
    return text[at:].split("server_", 1)[1][:2]


@pytest.fixture
def firewall():
    """firewall(port) drops every packet to and from a local TCP port until
    the test ends; the rules are always removed."""
    if os.geteuid() != 0 or shutil.which("iptables") is None:
        pytest.skip("dropping packets needs root and iptables (apt-get install iptables)")
    rules = []

    def iptables(*args):
        return subprocess.run(["iptables", "-w", *args], capture_output=True, text=True)

    probe = iptables("-L", "INPUT", "-n")
    if probe.returncode != 0:
        pytest.skip("iptables cannot work here: " + probe.stderr.strip())

    def drop(port):
        for side in ("--sport", "--dport"):
            rule = ["INPUT", "-p", "tcp", "-s", "127.0.0.1", side, str(port), "-j", "DROP"]
            r = iptables("-I", *rule)
            assert r.returncode == 0, r.stderr
            rules.append(rule)

    yield drop
    for rule in rules:
        iptables("-D", *rule)


def stop_all(*threads):
    for t in threads:
        t.halt.set()
    for t in threads:
        try:
            t.sock.close()
        except OSError:
            pass


def test_vanished_receiver_is_given_up_and_its_slot_reused(tmp_path, firewall):
    hub = Hub(str(tmp_path), "-c", "3")
    try:
        vanishing = Receiver(hub.port)
        slot = admitted(hub, vanishing.sock)
        staying = Receiver(hub.port)
        admitted(hub, staying.sock)
        sender = Sender(hub.port)
        admitted(hub, sender.sock)
        for t in (vanishing, staying, sender):
            t.start()
        assert wait_until(lambda: vanishing.got > 4 * CHUNK and staying.got > 4 * CHUNK, 20)

        mark = len(hub.text)
        firewall(vanishing.sock.getsockname()[1])
        dropped = time.monotonic()
        # The relay's buffers towards the vanished receiver fill, and then
        # nothing reaches anyone until the relay gives that receiver up.
        assert wait_until(lambda: progress(lambda: sender.sent, 2) == 0, 20), \
            "the sender was never held by the vanished receiver"
        held = time.monotonic()
        fin = ":: server_%s.fin  active " % slot
        hub.wait_for(fin, timeout=BOUND, start=mark)
        assert wait_until(lambda: progress(lambda: staying.got, 1) > 0, BOUND)
        resumed = time.monotonic()
        assert resumed - dropped < BOUND
        assert progress(lambda: sender.sent, 2) > 0
        print("held after %.1f s, resumed %.1f s after the drop" % (held - dropped,
                                                                    resumed - dropped))
        after = hub.text[mark:].replace("\r", "")
        print("relay printed after the drop:\n" + after)
        # The only failure told is the send given up on the silent receiver.
        failures = [line for line in after.splitlines() if line.startswith("!! ")]
        assert all(line.startswith("!! send_packet() ") for line in failures), after
        assert after.count("^ERROR: ") == after.count("^ERROR: 110, Connection timed out"), after

        # The freed slot takes a new client, which gets the stream.
        newcomer = Receiver(hub.port)
        assert admitted(hub, newcomer.sock) == slot
        newcomer.start()
        assert wait_until(lambda: newcomer.got > 4 * CHUNK, 20)
        stop_all(sender, staying, newcomer, vanishing)
        assert staying.fault is None, staying.fault
        assert hub.proc.poll() is None
    finally:
        hub.stop()


def test_receiver_that_does_not_read_holds_its_sender_past_the_bound(tmp_path):
    hub = Hub(str(tmp_path), "-c", "2")
    try:
        receiver = Receiver(hub.port)
        admitted(hub, receiver.sock)
        sender = Sender(hub.port)
        admitted(hub, sender.sock)
        receiver.start()
        sender.start()
        assert wait_until(lambda: receiver.got > 4 * CHUNK, 20)

        receiver.reading.clear()
        assert wait_until(lambda: progress(lambda: sender.sent, 2) == 0, 15), \
            "the sender went on while its only receiver read nothing"
        held = sender.sent
        # Longer than a vanished receiver is waited for: this one answers
        # the system's window probes, so it keeps its slot and its sender.
        time.sleep(HOLD)
        assert sender.sent == held
        assert ".fin" not in hub.text, hub.text
        receiver.reading.set()
        assert wait_until(lambda: sender.sent > held + 4 * CHUNK, 20)
        assert wait_until(lambda: receiver.got > held, 20)
        stop_all(sender, receiver)
        assert receiver.fault is None, receiver.fault
        assert "!! " not in hub.text
    finally:
        hub.stop()
