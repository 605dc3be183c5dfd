"""A real browser as a WebSocket receiver: text streamed by a plain TCP sender
must arrive as valid text messages, whatever the relay's reads split."""
import asyncio
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.request

import pytest
import websockets


CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CYRILLIC = ("Съешь же ещё этих мягких французских булок, да выпей чаю. " * 400).encode()[:20 * 1024]
EMOJI = ("x" + "\U0001F600\U0001F680\u2764\ufe0f\U0001F30D" * 700).encode()


class Browser:
    """Headless Chromium driven over its DevTools protocol."""

    def __init__(self):
        if not os.path.exists(CHROMIUM):
            pytest.skip(f"chromium not installed at {CHROMIUM}")
        self.profile = tempfile.mkdtemp()
        self.proc = subprocess.Popen(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
             "--no-first-run", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--ignore-certificate-errors", f"--user-data-dir={self.profile}",
             "--remote-debugging-port=0", "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        deadline = time.monotonic() + 30
        while not os.path.exists(port_file) or not open(port_file).read().strip():
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.close()
                pytest.skip("chromium could not start here")
            time.sleep(0.1)
        port = int(open(port_file).read().split()[0])
        pages = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list"))
        self.page_url = next(p for p in pages if p["type"] == "page")["webSocketDebuggerUrl"]

    async def evaluate(self, cdp, expression, ident=[0]):
        ident[0] += 1
        await cdp.send(json.dumps({"id": ident[0], "method": "Runtime.evaluate", "params": {
            "expression": expression, "awaitPromise": True, "returnByValue": True}}))
        while True:
            reply = json.loads(await cdp.recv())
            if reply.get("id") == ident[0]:
                return reply["result"]["result"].get("value")

    def close(self):
        self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.profile, ignore_errors=True)


@pytest.fixture(scope="module")
def browser():
    b = Browser()
    yield b
    b.close()


OPEN = """new Promise(resolve => {
  if (window.ws) window.ws.close();
  const ws = window.ws = new WebSocket(%s);
  ws.binaryType = 'arraybuffer';
  window.got = []; window.bytes = 0; window.wsClosed = null;
  ws.onmessage = e => {
    if (ws !== window.ws) return;
    const text = typeof e.data === 'string';
    window.got.push(text ? e.data : '<binary>');
    window.bytes += text ? new TextEncoder().encode(e.data).length : e.data.byteLength;
  };
  ws.onclose = e => { if (ws === window.ws) window.wsClosed = e.code; };
  ws.onopen = () => resolve('open');
  ws.onerror = () => resolve('error');
})"""

COLLECT = """new Promise(resolve => {
  const t0 = Date.now();
  const poll = () => {
    if (window.bytes >= %d || window.wsClosed !== null || Date.now() - t0 > 15000)
      resolve({got: window.got, closed: window.wsClosed});
    else setTimeout(poll, 20);
  };
  poll();
})"""


@pytest.mark.parametrize("scheme", ["ws", "wss"])
@pytest.mark.parametrize("text", [CYRILLIC, EMOJI], ids=["cyrillic", "emoji"])
def test_browser_receives_streamed_text_whole(browser, hub, scheme, text):
    async def scenario():
        async with websockets.connect(browser.page_url, max_size=None) as cdp:
            url = json.dumps(f"{scheme}://127.0.0.1:{hub.port}/")
            label = f"  {scheme.upper()}\n"
            before = hub.text.count(label)
            assert await browser.evaluate(cdp, OPEN % url) == "open"
            deadline = time.monotonic() + 10
            while hub.text.count(label) == before and time.monotonic() < deadline:
                time.sleep(0.05)
            sender = socket.create_connection(("127.0.0.1", hub.port))
            sender.sendall(text)  # one write; the relay reads it in pieces
            result = await browser.evaluate(cdp, COLLECT % len(text))
            sender.close()
            await browser.evaluate(cdp, "window.ws.close(); window.ws = null; 0")
            return result

    result = asyncio.run(scenario())
    assert result["closed"] is None, f"browser closed the connection: {result['closed']}"
    assert "<binary>" not in result["got"]
    assert "".join(result["got"]).encode() == text
