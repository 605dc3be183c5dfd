"""A real browser whose opening request carries several KiB of cookies still
connects over ws:// and wss://: the relay reads the whole request."""
import asyncio
import json
import time

import pytest

from hub import raw_peer
from test_browser import OPEN
from test_relay import recv_exact


async def call(cdp, method, params, ident=[1000]):
    ident[0] += 1
    await cdp.send(json.dumps({"id": ident[0], "method": method, "params": params}))
    while True:
        reply = json.loads(await cdp.recv())
        if reply.get("id") == ident[0]:
            return reply.get("result", {})


@pytest.mark.parametrize("scheme", ["ws", "wss"])
def test_browser_with_kilobytes_of_cookies_connects(browser, hub, scheme):
    r = raw_peer(hub)

    async def scenario():
        async with browser.devtools() as cdp:
            for i in range(8):
                await call(cdp, "Network.setCookie", {
                    "name": "c%d" % i, "value": "v" * 1000, "url": f"http://127.0.0.1:{hub.port}/"})
            cookies = (await call(cdp, "Network.getCookies",
                                  {"urls": [f"http://127.0.0.1:{hub.port}/"]}))["cookies"]
            assert sum(len(c["value"]) for c in cookies) >= 8000
            label = f"  {scheme.upper()}\n"
            before = hub.text.count(label)
            url = json.dumps(f"{scheme}://127.0.0.1:{hub.port}/")
            assert await browser.evaluate(cdp, OPEN % url) == "open"
            deadline = time.monotonic() + 10
            while hub.text.count(label) == before and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
            assert hub.text.count(label) == before + 1
            await browser.evaluate(cdp, "window.ws.send('hello from the browser'); 0")
            got = await asyncio.to_thread(recv_exact, r, 22)
            await browser.evaluate(cdp, "window.ws.close(); window.ws = null; 0")
            return got

    assert asyncio.run(scenario()) == b"hello from the browser"
    r.close()
