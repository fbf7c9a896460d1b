#!/usr/bin/env python3
"""A relay client over TLS with Python's ssl module, for the process-level tests.

  tls_peer.py relay PORT CA PEER SIZE...  registers on the TLS port of 127.0.0.1
      (the certificate verified against CA, the name "localhost" checked),
      prints "UID n"; then for each SIZE sends a data packet of SIZE bytes to
      the user id PEER (body byte i: (7 i + SIZE) % 256) and reads one back
      that must come from PEER with SIZE bytes (body byte i: (13 i + SIZE) % 256),
      printing "OK SIZE"
  tls_peer.py cert PORT CA                connects, checks an echo, prints
      "CERT " and the SHA-256 of the certificate the relay presented
  tls_peer.py pem FILE                    prints "CERT " and the SHA-256 of
      FILE's certificate (its DER form)

Exit status 0; 1 when a check fails (the reason printed), 3 when TLS or the
connection fails.
"""
import hashlib
import socket
import ssl
import struct
import sys

TIMEOUT = 10
REGISTER, ECHO, DATA = 100, 12, 0


def pattern(factor, size):
    return bytes((factor * i + size) % 256 for i in range(size - 12))


def connect(port, ca):
    context = ssl.create_default_context(cafile=ca)
    raw = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    return context.wrap_socket(raw, server_hostname="localhost")


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("the relay closed the connection")
        data += chunk
    return data


def read_packet(sock):
    size, uid, kind = struct.unpack("<iii", read_exact(sock, 12))
    return uid, kind, size, read_exact(sock, size - 12)


def relay(sock, peer, sizes):
    sock.sendall(struct.pack("<iiii", 16, 0, REGISTER, 0))
    uid, kind, size, _ = read_packet(sock)
    if kind != REGISTER or size != 16:
        print("BAD registration reply %d %d" % (kind, size))
        return 1
    print("UID %d" % uid, flush=True)
    for size in sizes:
        sock.sendall(struct.pack("<iii", size, peer, DATA) + pattern(7, size))
        sender, kind, got, body = read_packet(sock)
        if (sender, kind, got) != (peer, DATA, size) or body != pattern(13, size):
            print("BAD packet of %d bytes from %d, type %d, for %d" % (got, sender, kind, size))
            return 1
        print("OK %d" % size, flush=True)
    return 0


def main():
    mode = sys.argv[1]
    if mode == "pem":
        with open(sys.argv[2]) as f:
            der = ssl.PEM_cert_to_DER_cert(f.read())
        print("CERT " + hashlib.sha256(der).hexdigest())
        return 0
    try:
        sock = connect(int(sys.argv[2]), sys.argv[3])
    except (OSError, ssl.SSLError) as e:
        print("CONNECT FAILED %s" % e)
        return 3
    with sock:
        try:
            if mode == "relay":
                return relay(sock, int(sys.argv[4]), [int(s) for s in sys.argv[5:]])
            sock.sendall(struct.pack("<iii", 16, 0, ECHO) + b"ping")
            if read_packet(sock)[1:] != (ECHO, 16, b"ping"):
                print("BAD echo")
                return 1
        except (OSError, EOFError) as e:  # closed, reset, time-out
            print("BAD %s" % e)
            return 1
        print("CERT " + hashlib.sha256(sock.getpeercert(binary_form=True)).hexdigest())
    return 0


sys.exit(main())
