#!/usr/bin/python3
# A WebSocket client (Debian's python3-websockets) against an echo endpoint
# of the web server: one line per scenario on standard output, compared by
# the test. Usage: ws_peer.py URL [CA_FILE]. The endpoint echoes every
# message as it came (text as text), closes with 4001 "asked" on the text
# "close-me", chooses the subprotocol "chat" when offered, takes messages of
# at most 65536 bytes.
import asyncio
import ssl
import sys

import websockets


async def scenarios(url, ca):
    context = None
    if url.startswith("wss:"):
        context = ssl.create_default_context(cafile=ca)
    kw = {"ssl": context, "max_size": 1 << 22, "open_timeout": 10, "close_timeout": 10}
    async with websockets.connect(url, subprotocols=["superchat", "chat"], **kw) as ws:
        print("subprotocol", ws.subprotocol)
        await ws.send("hello")
        print("text", await ws.recv())
        await ws.send(bytes([0, 1, 2, 255]))
        print("binary", (await ws.recv()).hex())

        async def fragments():
            yield "ab"
            # A ping between two fragments of one message: answered at once
            # with the same payload (the waiter resolves only on a match).
            pong = await ws.ping(b"between")
            await asyncio.wait_for(pong, 10)
            yield "cd"
            yield "\u00e9f"

        await ws.send(fragments())
        print("fragmented", await ws.recv())
        await ws.send([b"\x00" * 40000, b"\x01" * 25536])
        got = await ws.recv()
        print("assembled", len(got), got[0], got[-1])
        await ws.send("")
        print("empty", repr(await ws.recv()))
        await ws.close(4000, "bye")
        print("client-close", ws.close_code, ws.close_reason)
    async with websockets.connect(url, **kw) as ws:
        print("subprotocol", ws.subprotocol)
        await ws.send("close-me")
        try:
            await ws.recv()
        except websockets.ConnectionClosed:
            pass
        print("server-close", ws.close_code, ws.close_reason)
    async with websockets.connect(url, **kw) as ws:
        await ws.send(b"x" * 65537)
        try:
            await ws.recv()
        except websockets.ConnectionClosed:
            pass
        print("too-big", ws.close_code)
    try:
        async with websockets.connect(url + "?refuse", **kw) as ws:
            print("refused-open")
    except websockets.InvalidStatusCode as e:
        print("refused", e.status_code)


url = sys.argv[1]
asyncio.run(scenarios(url, sys.argv[2] if len(sys.argv) > 2 else None))
