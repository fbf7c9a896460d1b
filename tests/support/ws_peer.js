// A WebSocket client (Debian's node-ws) against the echo endpoint that
// ws_peer.py describes: one line per scenario on standard output, compared
// by the test. Usage: NODE_PATH=/usr/share/nodejs node ws_peer.js URL [CA_FILE]
'use strict';
const fs = require('fs');
const WebSocket = require('ws');

const url = process.argv[2];
const options = process.argv[3] ? { ca: fs.readFileSync(process.argv[3]) } : {};
const timer = setTimeout(() => { console.log('timeout'); process.exit(1); }, 20000);

function open(protocols) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, protocols, options);
    const inbox = [];
    const waiters = [];
    ws.on('message', (data, isBinary) => {
      const m = { data, isBinary };
      if (waiters.length) waiters.shift()(m); else inbox.push(m);
    });
    ws.next = () => new Promise((r) => { if (inbox.length) r(inbox.shift()); else waiters.push(r); });
    ws.closed = new Promise((r) => ws.on('close', (code, reason) => r([code, reason.toString()])));
    ws.on('open', () => resolve(ws));
    ws.on('error', reject);
  });
}

(async () => {
  let ws = await open([]);
  console.log('subprotocol', ws.protocol || 'none');
  // Fragments with a ping between them; the pong must carry its payload.
  const pong = new Promise((r) => ws.on('pong', (data) => r(data.toString())));
  ws.send('fra', { fin: false });
  ws.ping('p1');
  ws.send('gments', { fin: true });
  const m = await ws.next();
  console.log('fragmented', m.isBinary ? 'binary' : 'text', m.data.toString());
  console.log('pong', await pong);
  ws.send(Buffer.from([9, 8, 7]), { binary: true });
  const b = await ws.next();
  console.log('binary', b.isBinary, b.data.toString('hex'));
  ws.close(1000, 'done');
  console.log('client-close', ...(await ws.closed));

  ws = await open(['chat']);
  console.log('subprotocol', ws.protocol);
  ws.send('close-me');
  console.log('server-close', ...(await ws.closed));
  clearTimeout(timer);
})().catch((e) => { console.log('error', e.message); process.exit(1); });
