#!/usr/bin/env python3
"""A relay client over WebSocket with python3-websockets, for the process-level tests.

  ws_peer.py relay URI CA PEER SIZE...  connects to URI (ws:// or wss://, the
      certificate verified against CA for wss), registers with one binary
      message and prints "UID n"; then for each SIZE sends a data packet of
      SIZE bytes to the user id PEER as a message of three fragments (body
      byte i: (7 i + SIZE) % 256) and reads one message back that must be one
      packet from PEER of SIZE bytes (body byte i: (13 i + SIZE) % 256),
      printing "OK SIZE"; then pings ("PONG" once answered) and closes with
      1000 ("CLOSE code" with the relay's answer).

Exit status 0; 1 when a check fails (the reason printed), 3 when the
connection fails.
"""
import asyncio
import ssl
import struct
import sys

import websockets

TIMEOUT = 10
REGISTER, DATA = 100, 0


def pattern(factor, size):
    return bytes((factor * i + size) % 256 for i in range(size - 12))


def fail(why):
    print("FAIL", why, flush=True)
    sys.exit(1)


async def relay(uri, ca, peer, sizes):
    context = None
    if uri.startswith("wss://"):
        context = ssl.create_default_context(cafile=ca)
    try:
        ws = await asyncio.wait_for(websockets.connect(uri, ssl=context, server_hostname="localhost" if context else None,
                                                       max_size=1 << 21), TIMEOUT)
    except Exception as e:  # the connection or the handshake failed
        print("CONNECT", e, flush=True)
        sys.exit(3)
    await ws.send(struct.pack("<iii", 16, 0, REGISTER) + b"\0" * 4)
    reply = await asyncio.wait_for(ws.recv(), TIMEOUT)
    if not isinstance(reply, bytes) or len(reply) != 16:
        fail("register reply %r" % (reply,))
    size, uid, kind = struct.unpack("<iii", reply[:12])
    print("UID", uid, flush=True)
    for size in sizes:
        packet = struct.pack("<iii", size, peer, DATA) + pattern(7, size)
        third = len(packet) // 3
        await ws.send([packet[:third], packet[third:2 * third], packet[2 * third:]])
        back = await asyncio.wait_for(ws.recv(), TIMEOUT)
        if not isinstance(back, bytes) or len(back) != size:
            fail("size %d: got %d bytes" % (size, len(back)))
        got_size, got_uid, _ = struct.unpack("<iii", back[:12])
        if got_size != size or got_uid != peer or back[12:] != pattern(13, size):
            fail("size %d: wrong packet from %d" % (size, got_uid))
        print("OK", size, flush=True)
    await asyncio.wait_for(await ws.ping(b"natbridge"), TIMEOUT)
    print("PONG", flush=True)
    await asyncio.wait_for(ws.close(code=1000, reason="done"), TIMEOUT)
    print("CLOSE", ws.close_code, flush=True)


def main():
    if len(sys.argv) >= 5 and sys.argv[1] == "relay":
        asyncio.run(relay(sys.argv[2], sys.argv[3], int(sys.argv[4]), [int(s) for s in sys.argv[5:]]))
        return
    print(__doc__)
    sys.exit(2)


if __name__ == "__main__":
    main()
