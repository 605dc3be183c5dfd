"""The demo page as a newcomer uses it: two copies of examples/chat.html in a
real browser and a plain TCP client talk through the relay, text and binary,
each way; the test reads what each page shows."""
import asyncio
import base64
import contextlib
import hashlib
import json
import os
import pathlib
import socket
import time

import pytest

PAGE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "chat.html"
TEXT = "hello from A ✓"

# What a page shows: its connection state and every line of its log.
SHOWN = """({state: document.getElementById('state').className,
  lines: Array.from(document.querySelectorAll('#log li:not(.note)'), li =>
    [li.classList[0], li.dataset.kind, li.querySelector('.body').textContent])})"""


class Tab:
    def __init__(self, browser, cdp):
        self.browser = browser
        self.cdp = cdp

    async def shown(self):
        return await self.browser.evaluate(self.cdp, SHOWN)

    async def wait_shown(self, what, timeout=15):
        """Waits until the page's log holds the line `what`; returns all it shows."""
        deadline = time.monotonic() + timeout
        while True:
            shown = await self.shown()
            if list(what) in shown["lines"] or time.monotonic() > deadline:
                return shown
            await asyncio.sleep(0.05)

    async def send(self, kind, text):
        """Picks text or binary, types into the message field and sends."""
        await self.browser.evaluate(self.cdp, "document.getElementById('kind').value = %s;"
                                    "document.getElementById('message').focus(); 0"
                                    % json.dumps(kind))
        await self.browser.call(self.cdp, "Input.insertText", {"text": text})
        await self.browser.evaluate(self.cdp, "document.getElementById('submit').click(); 0")


def recv_exactly(sock, n):
    sock.settimeout(15)
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        assert chunk, f"the relay closed the plain client after {data!r}"
        data += chunk
    return data


async def open_tab(browser, stack, address):
    """Opens the page with the address in its URL; the tab closes, and with
    it its connection, when the stack unwinds."""
    cdp = await stack.enter_async_context(
        browser.devtools(browser.new_page(f"{PAGE.as_uri()}?{address}")))
    stack.push_async_callback(browser.call, cdp, "Page.close", {})
    loaded = "document.readyState === 'complete' && location.protocol === 'file:'"
    deadline = time.monotonic() + 15
    while not await browser.evaluate(cdp, loaded):
        assert time.monotonic() < deadline, "the page did not load"
        await asyncio.sleep(0.05)
    return Tab(browser, cdp)


async def wait_open(tab):
    deadline = time.monotonic() + 15
    while (state := (await tab.shown())["state"]) != "open" and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    assert state == "open", f"the page shows {state}"


@pytest.mark.parametrize("scheme", ["ws", "wss"])
def test_two_pages_and_a_plain_client_talk(browser, hub, scheme):
    label = f"  {scheme.upper()}\n"

    async def scenario():
        async with contextlib.AsyncExitStack() as stack:
            before = hub.text.count(label)
            address = f"{scheme}://127.0.0.1:{hub.port}/"
            # One page after the other: a connection admitted while another is
            # would take that one's kind label away.
            tabs = []
            for n in (1, 2):
                tabs.append(await open_tab(browser, stack, address))
                await wait_open(tabs[-1])
                deadline = time.monotonic() + 10
                while hub.text.count(label) < before + n:  # relaying before anyone sends
                    assert time.monotonic() < deadline, hub.text
                    await asyncio.sleep(0.05)
            a, b = tabs
            plain = socket.create_connection(("127.0.0.1", hub.port))
            stack.callback(plain.close)
            hub.label_of(plain.getsockname()[1])

            # Text typed in one page reaches the other page and the plain client.
            await a.send("text", TEXT)
            await b.wait_shown(["in", "text", TEXT])
            assert recv_exactly(plain, len(TEXT.encode())) == TEXT.encode()
            # Text from the plain client reaches both pages.
            plain.sendall(b"hi from nc")
            for tab in (a, b):
                await tab.wait_shown(["in", "text", "hi from nc"])
            # Binary typed as hex in the other page reaches the first page as
            # binary and the plain client as the bare bytes.
            await b.send("binary", "ff 00 7f")
            await a.wait_shown(["in", "binary", "ff 00 7f"])
            assert recv_exactly(plain, 3) == b"\xff\x00\x7f"
            # Bytes that are not text, from the plain client, show as hex on both.
            plain.sendall(b"\xfe\x01")
            for tab in (a, b):
                await tab.wait_shown(["in", "binary", "fe 01"])
            if scheme == "ws":
                await screenshot(browser, a)
            return await a.shown(), await b.shown()

    a_shown, b_shown = asyncio.run(scenario())
    assert a_shown["lines"] == [
        ["out", "text", TEXT],
        ["in", "text", "hi from nc"],
        ["in", "binary", "ff 00 7f"],
        ["in", "binary", "fe 01"],
    ]
    assert b_shown["lines"] == [
        ["in", "text", TEXT],
        ["in", "text", "hi from nc"],
        ["out", "binary", "ff 00 7f"],
        ["in", "binary", "fe 01"],
    ]


def test_page_shows_what_fails(browser, hub, free_port):
    """A relay that is not there shows as closed; an address that is not
    ws:// or wss://, and hex that is not whole bytes, are refused on the page
    and never reach the relay."""

    async def scenario():
        async with contextlib.AsyncExitStack() as stack:
            absent = await open_tab(browser, stack, f"ws://127.0.0.1:{free_port}/")
            bad = await open_tab(browser, stack, f"http://127.0.0.1:{hub.port}/")
            good = await open_tab(browser, stack, f"ws://127.0.0.1:{hub.port}/")
            await wait_open(good)
            await good.send("binary", "abc")
            deadline = time.monotonic() + 15
            while (await absent.shown())["state"] == "connecting":
                assert time.monotonic() < deadline
                await asyncio.sleep(0.05)
            state = "document.getElementById('state').textContent"
            error = "document.getElementById('error').textContent"
            return (await browser.evaluate(absent.cdp, state),
                    await browser.evaluate(bad.cdp, state),
                    await browser.evaluate(good.cdp, error), await good.shown())

    syn_before = hub.text.count("SYN from")
    absent, bad, error, shown = asyncio.run(scenario())
    assert absent.startswith("closed (code 1006)")
    assert bad.startswith("error")
    assert error.startswith("hex bytes")
    assert shown["lines"] == []
    assert hub.text.count("SYN from") == syn_before + 1


async def screenshot(browser, tab):
    """Leaves a picture of the page in the build folder (the README's is one)."""
    await browser.call(tab.cdp, "Emulation.setDeviceMetricsOverride",
                       {"width": 760, "height": 420, "deviceScaleFactor": 1, "mobile": False})
    shot = await browser.call(tab.cdp, "Page.captureScreenshot", {"format": "png"})
    folder = pathlib.Path(os.environ.get("RELAYHUB_BUILD") or ".")
    (folder / "chat.png").write_bytes(base64.b64decode(shot["data"]))


def test_a_long_paste_and_a_file_reach_the_other_page_whole(browser, hub, tmp_path):
    """At the default packet length: a 1 MB paste, folded with its size, and
    a 5 MB file sent with its button, offered for download on the other side."""
    paste = "".join(chr(0x41 + i % 26) if i % 7 else "\u00e9" for i in range(920000))
    data = os.urandom(5 * 1000 * 1000)
    (tmp_path / "five.bin").write_bytes(data)
    last = "document.querySelector('#log li:not(.note):last-child')"
    digest = ("(async () => { const a = %s.querySelector('a.save');"
              " const bytes = await (await fetch(a.href)).arrayBuffer();"
              " const d = await crypto.subtle.digest('SHA-256', bytes);"
              " return [a.download, bytes.byteLength,"
              " Array.from(new Uint8Array(d), b => b.toString(16).padStart(2, '0')).join('')]; })()"
              % last)

    async def scenario():
        async with contextlib.AsyncExitStack() as stack:
            address = f"ws://127.0.0.1:{hub.port}/"
            a = await open_tab(browser, stack, address)
            b = await open_tab(browser, stack, address)
            for tab in (a, b):
                await wait_open(tab)
            await a.send("text", paste)
            shown = await b.wait_shown(["in", "text", paste], timeout=60)
            assert shown["lines"][-1] == ["in", "text", paste]
            folded = await browser.evaluate(b.cdp, last + ".querySelector('summary').textContent")
            assert folded.endswith("(1.0 MB of text)")
            # The file: chosen through the page's file input, sent as one message.
            doc = await browser.call(a.cdp, "DOM.getDocument", {})
            node = await browser.call(a.cdp, "DOM.querySelector",
                                      {"nodeId": doc["root"]["nodeId"], "selector": "#file"})
            await browser.call(a.cdp, "DOM.setFileInputFiles",
                               {"nodeId": node["nodeId"], "files": [str(tmp_path / "five.bin")]})
            deadline = time.monotonic() + 60
            while (await b.shown())["lines"][-1][1] != "binary":
                assert time.monotonic() < deadline, "the file never arrived"
                await asyncio.sleep(0.1)
            return (await browser.evaluate(b.cdp, digest),
                    await browser.evaluate(a.cdp, digest), (await a.shown())["state"])

    got, sent, state = asyncio.run(scenario())
    want = hashlib.sha256(data).hexdigest()
    assert got[1:] == [len(data), want]
    assert sent == ["five.bin", len(data), want]
    assert state == "open"  # the sender stayed connected
