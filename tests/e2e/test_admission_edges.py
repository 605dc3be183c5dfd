"""The edges of the admission rules: origins up to their documented length,
what `null` on the origin list lets in (a sandboxed frame of any site, shown
with a real browser) and the token that keeps it safe, and how IPv6 clients
are grouped for the per-address limit."""
import asyncio
import functools
import http.server
import json
import re
import socket
import threading
import time

import pytest
import websockets

from conftest import run_relay
from hub import free_port
from test_admission import (QuietHandler, TOKEN, admit, cert, env_with, kind_of, read_to_end,
                            refusals, tcp, token_file, wait_refused)

assert admit and cert and token_file  # fixtures, used by name


# ---- origins up to 255 bytes ------------------------------------------------------

LONG = "https://" + ".".join(["a" * 60] * 3) + "." + "b" * 59 + ":8443"  # 255 bytes


@pytest.mark.parametrize("origin, opens", [
    (LONG, True),
    (LONG.upper(), True),
    (LONG[:-6] + "c:8443", False),
    ("https://" + "a" * 120 + ".example", False),
], ids=["listed", "letter-case", "one-letter-off", "other"])
def test_long_origins_match_up_to_255_bytes(admit, origin, opens):
    assert len(LONG) == 255
    h = admit({"RELAYHUB_ORIGINS": "http://a.example, " + LONG})
    start = len(h.text)

    async def scenario():
        try:
            c = await websockets.connect("ws://127.0.0.1:%d/" % h.port, origin=origin,
                                         ping_interval=None)
        except websockets.exceptions.InvalidStatusCode as e:
            return e.status_code
        kind = await asyncio.to_thread(kind_of, h, c.local_address)
        await c.close()
        return kind

    assert asyncio.run(scenario()) == ("WS" if opens else 403)
    if not opens:
        assert wait_refused(h, "origin not allowed", "127.0.0.1", start=start) == 1


# ---- null: a sandboxed frame of any site ------------------------------------------

# A page on a site that is not on the list frames a sandboxed document; the
# frame's origin is "null", whatever site framed it.
FRAMING = """<!DOCTYPE html><title>page</title>
<script>window.result = null; addEventListener('message', e => { window.result = e.data; });</script>
<iframe sandbox="allow-scripts" srcdoc="%s"></iframe>"""
FRAMED = """<script>
const ws = new WebSocket(%s);
ws.onopen = () => parent.postMessage('open', '*');
ws.onerror = () => parent.postMessage('error', '*');
</script>"""


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    """A web server on 127.0.0.2 serving the framing pages it is given."""
    d = tmp_path_factory.mktemp("site")
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.2", 0), functools.partial(QuietHandler, directory=str(d)))
    threading.Thread(target=server.serve_forever, daemon=True).start()

    def page(name, ws_url):
        framed = FRAMED % json.dumps(ws_url)
        (d / name).write_text(FRAMING % framed.replace("&", "&amp;").replace('"', "&quot;"))
        return "http://127.0.0.2:%d/%s" % (server.server_address[1], name)

    yield page
    server.shutdown()
    server.server_close()


async def framed_result(browser, url):
    async with browser.devtools(browser.new_page(url)) as cdp:
        deadline = time.monotonic() + 15
        while (result := await browser.evaluate(cdp, "window.result")) is None:
            assert time.monotonic() < deadline, "the frame never reported"
            await asyncio.sleep(0.05)
        await browser.call(cdp, "Page.close", {})
        return result


@pytest.mark.parametrize("with_token, token_in_url, opens", [
    (False, False, True), (True, False, False), (True, True, True),
], ids=["null-alone-admits-any-site", "null-with-token", "null-with-token-given"])
def test_null_admits_sandboxed_frames_of_any_site(browser, admit, site, token_file, with_token,
                                                  token_in_url, opens):
    rules = {"RELAYHUB_ORIGINS": "http://allowed.example, null"}
    if with_token:
        rules["RELAYHUB_TOKEN_FILE"] = str(token_file)
    h = admit(rules)
    start = len(h.text)
    ws_url = "ws://127.0.0.1:%d/%s" % (h.port, "?token=" + TOKEN if token_in_url else "")
    url = site("frame-%d-%d.html" % (with_token, token_in_url), ws_url)
    assert asyncio.run(framed_result(browser, url)) == ("open" if opens else "error")
    if opens:
        h.wait_for(re.compile(r"  WS\n"), start=start)
    else:
        assert wait_refused(h, "missing or wrong token", "127.0.0.1", start=start) >= 1
    assert refusals(h.text[start:], "origin not allowed") == 0


# ---- IPv6 grouping for the per-address limit --------------------------------------

def test_ipv6_prefix_is_shown_and_counts_loopback(admit):
    h = admit({"RELAYHUB_LISTEN": "::", "RELAYHUB_PER_ADDRESS": "1",
               "RELAYHUB_IPV6_PREFIX": "128"}, "-c", "4")
    assert ":: admit  at most 1 connection per address\n" \
           ":: admit  IPv6 clients counted per /128\n" in h.text
    one = tcp(h, "::1")
    one.sendall(b"hello")
    kind_of(h, one)
    start = len(h.text)
    extra = tcp(h, "::1")
    assert read_to_end(extra) == b""
    assert wait_refused(h, "per-address limit 1", "[::1]", start=start) == 1
    one.close()
    extra.close()


def test_ipv6_prefix_alone_or_at_its_default_prints_nothing_new(admit):
    h = admit({"RELAYHUB_IPV6_PREFIX": "56"})
    assert ":: admit" not in h.text
    h = admit({"RELAYHUB_PER_ADDRESS": "2"})
    assert "IPv6" not in h.text


@pytest.mark.parametrize("value", ["0", "129", "-1", "64x", " 64", "sixty-four", "1" * 80])
def test_malformed_ipv6_prefix_ends_before_listening(tmp_path, value):
    port = free_port()
    r = run_relay(["-p", str(port)], cwd=tmp_path,
                  env=env_with({"RELAYHUB_PER_ADDRESS": "1", "RELAYHUB_IPV6_PREFIX": value}))
    out = r.stdout.decode(errors="replace")
    assert r.returncode == 2, out
    shown = value[:64]
    assert out.endswith('!! RELAYHUB_IPV6_PREFIX: "%s" is not a prefix length from 1 to 128; '
                        'not started\n' % shown), out
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
