// A relay hub on the ws package: every message a client sends goes to every
// other client, as text or binary as it came. The WebSocket peer of the
// benchmark comparison, written the way a user of Node.js would write it,
// with back-pressure: a client that reads slowly pauses the clients that
// send to it, so nothing piles up without bound and nothing is dropped.
//
//   node hub.js [--ws PORT] [--wss PORT --cert FILE --key FILE]
'use strict';

const fs = require('fs');
const http = require('http');
const https = require('https');
const { WebSocketServer } = require('ws');

// Bytes queued for one receiver before its senders are paused.
const HIGH_WATER = 1 << 20;

const args = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
if (!args.ws && !args.wss) {
  console.error('usage: node hub.js [--ws PORT] [--wss PORT --cert FILE --key FILE]');
  process.exit(2);
}

const clients = new Set();

function resumeWaiting(receiver) {
  const waiting = receiver.waiting;
  receiver.waiting = new Set();
  for (const sender of waiting) {
    sender.held -= 1;
    if (sender.held === 0 && sender.readyState === sender.OPEN) sender.resume();
  }
}

function relay(from, data, isBinary) {
  for (const to of clients) {
    if (to === from || to.readyState !== to.OPEN) continue;
    to.send(data, { binary: isBinary });
    if (to.bufferedAmount > HIGH_WATER && !to.waiting.has(from)) {
      to.waiting.add(from);
      if (from.held++ === 0) from.pause();
    }
  }
}

function serve(server, port, name) {
  const wss = new WebSocketServer({ server, perMessageDeflate: false, maxPayload: 16 << 20 });
  // On the TCP socket itself: a TLS socket does not pass it down.
  server.on('connection', (socket) => socket.setNoDelay(true));
  wss.on('connection', (ws) => {
    ws.waiting = new Set();
    ws.held = 0;
    clients.add(ws);
    ws._socket.on('drain', () => resumeWaiting(ws));
    ws.on('message', (data, isBinary) => relay(ws, data, isBinary));
    ws.on('close', () => {
      clients.delete(ws);
      resumeWaiting(ws);
    });
    ws.on('error', () => {});
  });
  server.listen(port, '127.0.0.1', () => console.log(`:: node hub ${name} on port ${port}`));
}

if (args.ws) serve(http.createServer(), Number(args.ws), 'ws');
if (args.wss) {
  const options = { cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key) };
  serve(https.createServer(options), Number(args.wss), 'wss');
}
