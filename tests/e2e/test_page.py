"""The landing page (RELAYHUB_PAGE=1): a browser that opens the relay's own
address over http or https lands in the chat, connected back to where the
page came from; plain HTTP requests get their answers and are closed, and
never become clients."""
import asyncio
import contextlib
import pathlib
import re
import socket
import time

import pytest

from test_admission import (FORBIDDEN, TOKEN, admitted, cert, client_context,  # noqa: F401
                            read_to_end, silent, start_hub, tcp, token_file)
from test_chat_page import SHOWN, Tab, recv_exactly

PAGE = (pathlib.Path(__file__).resolve().parents[2] / "examples" / "chat.html").read_bytes()


@pytest.fixture
def page_hub(tmp_path, cert):
    """page_hub(rules) starts a relay with the page on, a certificate and these rules."""
    started = []

    def start(rules=None):
        rules = dict(rules or {}, RELAYHUB_PAGE="1")
        h = start_hub(tmp_path / ("hub%d" % len(started)), cert, rules)
        started.append(h)
        return h

    yield start
    for h in started:
        h.stop()


def ask(h, request, secure=False):
    s = tcp(h)
    if secure:
        s = client_context().wrap_socket(s, server_hostname="localhost")
    s.sendall(request)
    return read_to_end(s)


def parse(reply):
    head, _, body = reply.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    headers = dict(line.split(b": ", 1) for line in lines[1:])
    return lines[0].decode(), headers, body


REQUESTS = [
    # (request, rules, status line, body)
    (b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", {}, "HTTP/1.1 200 OK", PAGE),
    (b"GET /?token=abc HTTP/1.1\r\nHost: x\r\n\r\n", {}, "HTTP/1.1 200 OK", PAGE),
    (b"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", {}, "HTTP/1.1 200 OK", b""),
    (b"GET /healthz HTTP/1.1\r\n\r\n", {}, "HTTP/1.1 200 OK", b"ok\n"),
    (b"GET /healthz HTTP/1.0\r\n\r\n", {}, "HTTP/1.1 200 OK", b"ok\n"),
    (b"GET /lobby HTTP/1.1\r\n\r\n", {}, "HTTP/1.1 404 Not Found", b""),
    (b"GET /lobby HTTP/1.1\r\n\r\n", {"RELAYHUB_ROOMS": "path"}, "HTTP/1.1 200 OK", PAGE),
    (b"GET /no//room HTTP/1.1\r\n\r\n", {"RELAYHUB_ROOMS": "path"}, "HTTP/1.1 404 Not Found", b""),
    (b"GET /favicon.ico HTTP/1.1\r\n\r\n", {}, "HTTP/1.1 404 Not Found", b""),
    (b"POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi", {}, "HTTP/1.1 405 Method Not Allowed", b""),
    (b"POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi", {"RELAYHUB_ORIGINS": "http://a.example"},
     None, FORBIDDEN),
    (b"GET / HTTP/1.1\r\n\r\n", {"RELAYHUB_ORIGINS": "http://a.example"}, "HTTP/1.1 200 OK", PAGE),
]


@pytest.mark.parametrize("secure", [False, True], ids=["http", "https"])
@pytest.mark.parametrize("request_, rules, status, body", REQUESTS,
                         ids=["%s-%d" % (r[0].split(b" ")[1].decode(), i)
                              for i, r in enumerate(REQUESTS)])
def test_plain_requests_get_their_answer_and_are_closed(page_hub, secure, request_, rules, status,
                                                        body):
    h = page_hub(rules)
    r = admitted(h, "127.0.0.2")
    reply = ask(h, request_, secure)
    if status is None:
        assert reply == body
    else:
        line, headers, got = parse(reply)
        assert (line, got) == (status, body)
        length = len(PAGE) if request_.startswith(b"HEAD") else len(body)
        assert headers[b"Content-Length"] == str(length).encode()
        assert headers[b"Connection"] == b"close"
    assert silent(r)  # nothing of it reached a client
    assert "SYN from 127.0.0.1" not in h.text  # and it never was one
    r.close()


def test_the_page_is_off_by_default(tmp_path, cert):
    h = start_hub(tmp_path / "hub", cert, {})
    try:
        r = admitted(h, "127.0.0.2")
        s = tcp(h)
        s.sendall(b"GET /healthz HTTP/1.1\r\n\r\n")
        assert silent(s, 1.5)  # without the page, a plain stream client
        assert "landing page" not in h.text
        s.close()
        r.close()
    finally:
        h.stop()


async def landing(browser, url, timeout=15):
    """Opens url in a tab; returns the tab once its chat connection is open (or not)."""
    cdp = await browser.devtools(browser.new_page(url))
    tab = Tab(browser, cdp)
    deadline = time.monotonic() + timeout
    while (shown := await browser.evaluate(cdp, "document.readyState === 'complete' && " + SHOWN)
           ) in (None, False) or shown["state"] in ("closed", "connecting"):
        if time.monotonic() > deadline:
            break
        await asyncio.sleep(0.05)
    return tab


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_a_browser_lands_in_the_chat(browser, page_hub, scheme):
    """The address of the relay itself, opened in Chromium: the chat page,
    connected back over ws or wss, talking with a plain client; with rooms
    on, /lobby lands in room /lobby."""
    h = page_hub({"RELAYHUB_ROOMS": "path"})
    label = "WSS" if scheme == "https" else "WS"

    async def scenario():
        tab = await landing(browser, "%s://127.0.0.1:%d/lobby" % (scheme, h.port))
        try:
            shown = await tab.shown()
            assert shown["state"] == "open", shown
            h.wait_for(re.compile(r"  %s\n:: server_\d\d  room /lobby\n" % label))
            plain = socket.create_connection(("127.0.0.1", h.port))
            plain.sendall(b"/lobby\n")
            h.wait_for(re.compile(r"  RAW\n:: server_\d\d  room /lobby\n"))
            plain.sendall(b"hi from nc")
            await tab.wait_shown(["in", "text", "hi from nc"])
            href = await browser.evaluate(tab.cdp, "location.href")
            plain.close()
            return href
        finally:
            await browser.call(tab.cdp, "Page.close", {})
            await tab.cdp.close()

    # the address the user opened stays in the address bar
    assert asyncio.run(asyncio.wait_for(scenario(), 90)) == "%s://127.0.0.1:%d/lobby" % (
        scheme, h.port)


@pytest.mark.parametrize("token, state", [(TOKEN, "open"), ("not-the-token-at-all", "closed")],
                         ids=["right", "wrong"])
def test_the_page_takes_the_token_from_its_own_address(browser, page_hub, token_file, token,
                                                       state):
    h = page_hub({"RELAYHUB_TOKEN_FILE": str(token_file)})

    async def scenario():
        tab = await landing(browser, "http://127.0.0.1:%d/?token=%s" % (h.port, token))
        try:
            return (await tab.shown())["state"]
        finally:
            await browser.call(tab.cdp, "Page.close", {})
            await tab.cdp.close()

    assert asyncio.run(asyncio.wait_for(scenario(), 90)) == state
    assert TOKEN not in h.text
