"""A real browser as a WebSocket receiver: text streamed by a plain TCP sender
must arrive as valid text messages, whatever the relay's reads split."""
import asyncio
import json
import socket
import time

import pytest


CYRILLIC = ("Съешь же ещё этих мягких французских булок, да выпей чаю. " * 400).encode()[:20 * 1024]
EMOJI = ("x" + "\U0001F600\U0001F680\u2764\ufe0f\U0001F30D" * 700).encode()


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
        async with browser.devtools() as cdp:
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
