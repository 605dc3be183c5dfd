"""Hostile clients against the real binary: opening requests judged whole,
exact frame rules with their close codes, draft-76 output that cannot be
forged, and TLS records that leave at once."""
import asyncio
import os
import select
import socket
import subprocess
import time

import pytest
import websockets

from hub import Hub, label_pattern, raw_peer
from test_relay import Peer, masked, recv_exact, run, tls_context, ws_handshake

KEY = b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
UPGRADE = b"Upgrade: websocket\r\nConnection: Upgrade\r\n"
ACCEPT = b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
COOKIE = b"Cookie: " + b"; ".join(b"c%d=%s" % (i, b"v" * 400) for i in range(12)) + \
    b"; secret_token=TOPSECRET123\r\n"
INVALID = "\n\tInvalid or unsupported WebSocket handshake from the client!\n"


def reply_of(s, timeout=5.0):
    """The relay's reply up to its blank line (b"" when it closed)."""
    s.settimeout(timeout)
    reply = b""
    while not reply.endswith(b"\r\n\r\n"):
        c = s.recv(1)
        if not c:
            break
        reply += c
    return reply


def nothing_arrives(s, wait=0.5):
    s.settimeout(wait)
    try:
        return s.recv(1) == b""
    except socket.timeout:
        return True


@pytest.mark.parametrize("scheme", ["ws", "wss"])
def test_websockets_client_with_kilobytes_of_cookies(hub, scheme):
    async def scenario():
        other = await Peer.open(hub, "RAW")
        c = await websockets.connect(
            f"{scheme}://127.0.0.1:{hub.port}/", ssl=tls_context() if scheme == "wss" else None,
            extra_headers={"Cookie": COOKIE[8:-2].decode()}, ping_interval=None)
        assert await asyncio.to_thread(hub.label_of, c.local_address[1]) == scheme.upper()
        await c.send("after the cookies")
        assert await other.receive(17) == b"after the cookies"
        await c.close()
        await other.close()

    run(scenario())


def test_request_longer_than_the_packet_length_is_judged_whole(tmp_path):
    h = Hub(str(tmp_path), "-L", "300")
    try:
        async def scenario():
            c = await websockets.connect(f"ws://127.0.0.1:{h.port}/", ping_interval=None,
                                         extra_headers={"Cookie": COOKIE[8:-2].decode()})
            assert await asyncio.to_thread(h.label_of, c.local_address[1]) == "WS"
            await c.close()

        run(scenario())
    finally:
        h.stop()


@pytest.mark.parametrize("split", [None, 100, 4000, 4500])
def test_refused_request_never_reaches_other_clients(hub, split):
    # The key stands past byte 4095, behind the cookies; the request lacks
    # its Upgrade header, so it is refused, whether in one piece or two.
    r = raw_peer(hub)
    start = len(hub.text)
    request = b"GET /chat HTTP/1.1\r\nHost: x\r\n" + COOKIE + b"Connection: Upgrade\r\n" + KEY + b"\r\n"
    assert request.index(b"Sec-WebSocket-Key") > 4095
    s = socket.create_connection(("127.0.0.1", hub.port))
    if split is None:
        s.sendall(request + b"later")
    else:
        s.sendall(request[:split])
        time.sleep(0.1)
        s.sendall(request[split:] + b"later")
    assert hub.label_of(s.getsockname()[1]) == "RAW"
    assert INVALID in hub.text[start:]
    assert recv_exact(r, 5) == b"later"  # the bytes after the request, nothing before
    assert nothing_arrives(s, 0.2)  # and no reply
    s.close()
    r.close()


def test_reply_waits_for_the_whole_request(hub):
    r = raw_peer(hub)
    s = socket.create_connection(("127.0.0.1", hub.port))
    s.sendall(b"GET / HTTP/1.1\r\n" + KEY)
    assert nothing_arrives(s, 0.2)
    s.sendall(UPGRADE + COOKIE + b"\r\n" + masked(0x1, b"first frame"))
    assert ACCEPT in reply_of(s)
    assert hub.label_of(s.getsockname()[1]) == "WS"
    assert recv_exact(r, 11) == b"first frame"  # read with the request's end
    s.sendall(masked(0x1, b"second"))
    assert recv_exact(r, 6) == b"second"
    s.close()
    r.close()


def test_frame_behind_the_request_is_relayed(hub):
    r = raw_peer(hub)
    s = ws_handshake(hub.port, extra=masked(0x1, b"right behind"))
    assert recv_exact(r, 12) == b"right behind"
    s.close()
    r.close()


@pytest.mark.parametrize("request_bytes", [
    b"GET /?Sec-WebSocket-Key:abc HTTP/1.1\r\n" + UPGRADE + b"\r\n",
    b"GET / HTTP/1.1\r\nX-Note: " + KEY + UPGRADE + b"\r\n",
    b"GET / HTTP/1.1\r\n" + KEY + b"Connection: Upgrade\r\n\r\n",
    b"GET / HTTP/1.1\r\nSec-WebSocket-Key:\r\nHost: x\r\n" + UPGRADE + b"\r\n",
    b"GET / HTTP/1.1\r\nOrigin: o\nX-Injected: 1\r\nHost: h\r\nSec-WebSocket-Key1: 1 \r\n"
    b"Sec-WebSocket-Key2: 2 \r\n\r\n12345678",
    b"GET / HTTP/1.1\r\nOrigin: o\r\nHost: h\r\nSec-WebSocket-Key1: 1 2 3\r\n"
    b"Sec-WebSocket-Key2: 2 \r\n\r\n12345678",
    b"GET / HTTP/1.1\r\nOrigin: o\r\nHost: h\r\nSec-WebSocket-Key1: 99999999999 \r\n"
    b"Sec-WebSocket-Key2: 2 \r\n\r\n12345678",
], ids=["key-in-url", "key-in-value", "no-upgrade", "empty-key", "draft76-injection",
        "draft76-indivisible", "draft76-overflow"])
def test_requests_that_only_look_like_an_opening_are_refused(hub, request_bytes):
    r = raw_peer(hub)
    start = len(hub.text)
    s = socket.create_connection(("127.0.0.1", hub.port))
    s.sendall(request_bytes)
    assert hub.label_of(s.getsockname()[1]) == "RAW"
    assert INVALID in hub.text[start:]
    assert nothing_arrives(s, 0.2)  # no 101
    s.sendall(b"after")
    assert recv_exact(r, 5) == b"after"
    s.close()
    r.close()


def test_lower_case_header_names_are_accepted(hub):
    s = socket.create_connection(("127.0.0.1", hub.port))
    s.sendall(b"GET / HTTP/1.1\r\nsec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              b"upgrade: websocket\r\nconnection: keep-alive, upgrade\r\n\r\n")
    assert ACCEPT in reply_of(s)
    assert hub.label_of(s.getsockname()[1]) == "WS"
    s.close()


def test_request_cut_off_by_the_time_out_is_dropped(hub):
    r = raw_peer(hub)
    start = len(hub.text)
    s = socket.create_connection(("127.0.0.1", hub.port))
    s.sendall(b"GET / HTTP/1.1\r\n" + KEY + COOKIE)  # never ends
    assert hub.label_of(s.getsockname()[1]) == "RAW"
    assert INVALID in hub.text[start:]
    s.sendall(b"after")
    assert recv_exact(r, 5) == b"after"
    s.close()
    r.close()


def close_frame(code):
    return b"\x88\x02" + code.to_bytes(2, "big")


def test_message_longer_than_the_packet_length_is_relayed(hub):
    async def scenario():
        other = await Peer.open(hub, "RAW")
        c = await Peer.open(hub, "WS")
        await c.ws.send(b"m" * 5000)
        assert await other.receive(5000) == b"m" * 5000
        await asyncio.wait_for(await c.ws.ping(), 5)  # the sender stays
        await c.close()
        await other.close()

    run(scenario())


def unmasked(opcode, payload):
    return bytes([0x80 | opcode, len(payload)]) + payload


SMUGGLED = masked(0x1, b"smuggled")


@pytest.mark.parametrize("frames, code, relayed", [
    (unmasked(0x1, b"unmasked"), 1002, b""),
    (b"\xc1" + masked(0x1, b"rsv1")[1:], 1002, b""),
    (b"\x83" + masked(0x1, b"opcode 3")[1:], 1002, b""),
    (masked(0x0, b"continuation"), 1002, b""),
    (masked(0x1, b"start", fin=False) + masked(0x1, b"new message"), 1002, b"start"),
    # 2^32 + 5 bytes announced: cut to 32 bits it would be 5, and the frame
    # behind them would be relayed.
    (b"\x82\xff\x00\x00\x00\x01\x00\x00\x00\x05" + b"k" * 4 + b"fives", 1009, b""),
    (b"\x82\xff\x80\x00\x00\x00\x00\x00\x00\x05" + b"k" * 4 + b"fives", 1002, b""),
], ids=["unmasked", "rsv", "opcode", "continuation", "data-in-message", "64-bit", "top-bit"])
def test_protocol_errors_close_with_their_code(hub, frames, code, relayed):
    r = raw_peer(hub)
    start = len(hub.text)  # an older connection from the same port came before
    s = ws_handshake(hub.port)
    m = hub.wait_for(label_pattern(s.getsockname()[1]), start=start)
    start = len(hub.text)
    s.sendall(frames + SMUGGLED)
    assert recv_exact(s, 4) == close_frame(code)
    assert recv_exact(s, 1) == b""  # then the relay closes
    hub.wait_for(":: server_%s.fin  active " % m.group(2), start=m.end())
    assert "!!" not in hub.text[start:]  # console lines as for any end
    # nothing behind the broken frame reaches anyone
    assert recv_exact(r, len(relayed)) == relayed
    assert nothing_arrives(r, 0.2)
    s.close()
    r.close()


def draft76_receiver(hub):
    s = socket.create_connection(("127.0.0.1", hub.port))
    s.sendall(b"GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nUpgrade: WebSocket\r\n"
              b"Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nOrigin: http://example.com\r\n\r\n"
              b"^n:ds[4U")
    assert b"Sec-WebSocket-Origin: http://example.com\r\n" in reply_of(s)
    assert recv_exact(s, 16) == b"8jKS'y:G*Co,Wxa-"
    assert hub.label_of(s.getsockname()[1]) == "WS"
    return s


def test_draft76_receiver_gets_no_forged_frames(hub):
    r = draft76_receiver(hub)
    s = raw_peer(hub)
    s.sendall("text \u2713".encode())
    assert recv_exact(r, 10) == b"\x00text \xe2\x9c\x93\xff"
    time.sleep(0.1)  # one read per packet
    evil = b"A\xff\x00injected message"
    s.sendall(evil)
    assert recv_exact(r, 2 + len(evil)) == b"\x80\x13" + evil
    time.sleep(0.1)
    s.sendall(b"\xff")
    assert recv_exact(r, 3) == b"\x80\x01\xff"
    s.close()
    r.close()


def s_client(port, *args):
    return subprocess.Popen(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-msg",
                             *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)


def read_until(proc, text, timeout=10.0):
    """proc's output once it holds text (all of it when the text
    never comes before the process ends or the time runs out)."""
    # Read from the descriptor, not the buffered file: lines that a buffered
    # read took in would stay unseen by select() until more output came.
    out = b""
    fd = proc.stdout.fileno()
    deadline = time.monotonic() + timeout
    while text not in out and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            out += chunk
    return out


def test_renegotiation_is_refused_without_waiting_for_a_packet(hub):
    # No other client sends anything: the refusal must leave with the read.
    c = s_client(hub.port, "-tls1_2")
    try:
        assert b"Finished" in read_until(c, b"<<< TLS 1.2, Handshake [length 0010], Finished")
        c.stdin.write(b"R\n")  # the interactive renegotiation command
        c.stdin.flush()
        assert b"warning no_renegotiation" in read_until(c, b"no_renegotiation")
    finally:
        c.kill()
        c.wait()


def test_failed_tls_handshake_sends_its_alert(hub):
    c = s_client(hub.port, "-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256")
    try:
        c.stdin.close()
        # without the alert the client sees an unexpected end of file
        assert b"alert handshake failure" in read_until(c, b"alert handshake failure")
    finally:
        c.kill()
        c.wait()
