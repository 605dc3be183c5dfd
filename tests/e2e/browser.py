"""Headless Chromium driven over its DevTools protocol, for the end-to-end
tests that put a real browser on the relay."""
import json
import os
import shutil
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request

import pytest
import websockets

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"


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
        self.port = int(open(port_file).read().split()[0])
        pages = json.load(urllib.request.urlopen(f"http://127.0.0.1:{self.port}/json/list"))
        self.page_url = next(p for p in pages if p["type"] == "page")["webSocketDebuggerUrl"]

    def devtools(self, url=None):
        """A DevTools connection to the first tab (or to url's): an async
        context manager. A browser that many tests load at once may take
        seconds to answer its connect, so it is given a minute."""
        return websockets.connect(url or self.page_url, max_size=None, open_timeout=60)

    def new_page(self, url):
        """Opens url in a new tab; returns the tab's DevTools WebSocket URL."""
        quoted = urllib.parse.quote(url, safe="")
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}/json/new?{quoted}",
                                         method="PUT")
        return json.load(urllib.request.urlopen(request))["webSocketDebuggerUrl"]

    async def call(self, cdp, method, params, ident=[0]):
        """Calls a DevTools method on the tab behind cdp; returns its result."""
        ident[0] += 1
        await cdp.send(json.dumps({"id": ident[0], "method": method, "params": params}))
        while True:
            reply = json.loads(await cdp.recv())
            if reply.get("id") == ident[0]:
                assert "error" not in reply, reply
                return reply["result"]

    async def evaluate(self, cdp, expression):
        result = await self.call(cdp, "Runtime.evaluate", {
            "expression": expression, "awaitPromise": True, "returnByValue": True})
        return result["result"].get("value")

    def close(self):
        self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.profile, ignore_errors=True)
