// The WebSocket clients' second peer: node's ws package on loopback, once in
// plain and, with NB_CERT_DIR set, once over TLS with its server.pem. Prints
// "plain PORT", "tls PORT", then "ready". Paths:
//   /echo        every message back as it came, text or binary
//   /fragments   every message back in three fragments, a ping between each
//   /close/CODE  after the first message: a close with CODE and reason "bye"
//   /refuse      403 Forbidden, no upgrade
"use strict";
const fs = require("fs");
const http = require("http");
const https = require("https");
const path = require("path");
const WebSocket = require("ws");

function serve(name, server) {
  const wss = new WebSocket.Server({ noServer: true, maxPayload: 1 << 24 });
  server.on("upgrade", (request, socket, head) => {
    if (request.url === "/refuse") {
      socket.end("HTTP/1.1 403 Forbidden\r\nContent-Length: 12\r\nConnection: close\r\n\r\nnot for you\n");
      return;
    }
    wss.handleUpgrade(request, socket, head, (ws) => connected(ws, request.url));
  });
  server.listen(0, "127.0.0.1", () => {
    process.stdout.write(name + " " + server.address().port + "\n");
    if (--pending === 0) process.stdout.write("ready\n");
  });
}

function connected(ws, url) {
  ws.on("error", () => {});
  ws.on("message", (data, isBinary) => {
    if (url === "/echo") {
      ws.send(data, { binary: isBinary });
    } else if (url === "/fragments") {
      const third = Math.ceil(data.length / 3);
      const parts = [data.subarray(0, third), data.subarray(third, 2 * third), data.subarray(2 * third)];
      parts.forEach((part, i) => {
        if (i > 0) ws.ping(Buffer.from("between " + i));
        ws.send(part, { binary: isBinary, fin: i === 2 });
      });
    } else if (url.startsWith("/close/")) {
      ws.close(parseInt(url.substring(7), 10), "bye");
    }
  });
}

const directory = process.env.NB_CERT_DIR;
let pending = directory ? 2 : 1;
serve("plain", http.createServer());
if (directory) {
  serve("tls", https.createServer({
    cert: fs.readFileSync(path.join(directory, "server.pem")),
    key: fs.readFileSync(path.join(directory, "server.key")),
  }));
}
