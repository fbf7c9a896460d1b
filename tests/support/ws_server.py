#!/usr/bin/python3
# The WebSocket clients' peer: Python's websockets package on loopback, once
# in plain and, with NB_CERT_DIR set, once over TLS with its server.pem.
# Prints "plain PORT", "tls PORT", then "ready". Paths:
#   /echo        every message back as it came, text or binary
#   /close/CODE  after the first message: a close with CODE and reason "bye"
#   /refuse      403 Forbidden, no upgrade
#   /packets     after the first message: two relay packets (12-byte headers
#                {size, uid 7, type 3}, payloads "one" and "two") in one
#                binary message; a ping, and once its pong is back, a packet
#                (payload "three") in three fragments; then a text message
#   /big/N       after the first message: one binary message of N bytes 'x'
import asyncio
import http
import os
import ssl
import struct
import sys

import websockets


def packet(payload):
    return struct.pack("<iii", 12 + len(payload), 7, 3) + payload


async def handler(ws, path):
    try:
        if path == "/echo":
            async for message in ws:
                await ws.send(message)
            return
        await ws.recv()
        if path.startswith("/close/"):
            await ws.close(int(path[len("/close/"):]), "bye")
        elif path == "/packets":
            await ws.send(packet(b"one") + packet(b"two"))
            pong = await ws.ping(b"are you there")
            await asyncio.wait_for(pong, 10)
            third = packet(b"three")
            await ws.send([third[:5], third[5:13], third[13:]])
            await ws.send("text is not a packet")
            await ws.wait_closed()
        elif path.startswith("/big/"):
            await ws.send(b"x" * int(path[len("/big/"):]))
            await ws.wait_closed()
    except (websockets.ConnectionClosed, asyncio.TimeoutError):
        pass


async def refuse(path, headers):
    if path == "/refuse":
        return http.HTTPStatus.FORBIDDEN, {"Content-Type": "text/plain"}, b"not for you\n"
    return None


async def main():
    servers = [("plain", None)]
    directory = os.environ.get("NB_CERT_DIR")
    if directory:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(directory, "server.pem"), os.path.join(directory, "server.key"))
        servers.append(("tls", context))
    running = []
    for name, context in servers:
        server = await websockets.serve(handler, "127.0.0.1", 0, ssl=context, process_request=refuse,
                                        max_size=1 << 24, ping_interval=None)
        running.append(server)
        print("%s %d" % (name, server.sockets[0].getsockname()[1]), flush=True)
    print("ready", flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
