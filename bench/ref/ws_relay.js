// A reference relay on node's ws module, for bench_ws_relay: the same
// packet rules as natbridge's relay over WebSocket, written the way a
// node game server would be. A packet is a 12-byte header (size, uid,
// type: little-endian int32) and its payload; a binary message carries
// whole packets. Type 100 registers (answer {16, uid, 100, 0}), type 12
// comes straight back, every other type goes to the client holding uid,
// with the uid field rewritten to the sender's, one packet per message.
// Usage: node ws_relay.js PORT  (prints "listening PORT" when ready;
// NODE_PATH=/usr/share/nodejs for Debian's node-ws)
'use strict';
const { WebSocketServer } = require('ws');

const clients = new Map();
let nextUid = 1 << 30;
const server = new WebSocketServer({ port: parseInt(process.argv[2] || '0', 10), host: '127.0.0.1',
                                     perMessageDeflate: false, maxPayload: 1 << 20 });
server.on('listening', () => console.log('listening ' + server.address().port));
server.on('connection', (ws) => {
  let uid = 0;
  ws.on('message', (data, isBinary) => {
    if (!isBinary) return ws.close(1003, 'text');
    let at = 0;
    while (at < data.length) {
      if (data.length - at < 12) return ws.close(1007, 'short packet');
      const size = data.readInt32LE(at);
      if (size < 12 || size > 0xFFFFF || at + size > data.length) return ws.close(1007, 'bad size');
      const type = data.readInt32LE(at + 8);
      const packet = data.subarray(at, at + size);
      at += size;
      if (type === 100 && !uid) {
        uid = nextUid++;
        clients.set(uid, ws);
        const reply = Buffer.alloc(16);
        reply.writeInt32LE(16, 0);
        reply.writeInt32LE(uid, 4);
        reply.writeInt32LE(100, 8);
        ws.send(reply);
      } else if (type === 12) {
        ws.send(Buffer.from(packet));
      } else if (uid) {
        const dest = clients.get(packet.readInt32LE(4));
        if (!dest) continue;
        const out = Buffer.from(packet);
        out.writeInt32LE(uid, 4);
        dest.send(out);
      }
    }
  });
  ws.on('close', () => { if (uid && clients.get(uid) === ws) clients.delete(uid); });
});
