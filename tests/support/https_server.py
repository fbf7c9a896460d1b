#!/usr/bin/env python3
# The web client's peer for requests beyond a plain GET: Python's http.server
# on loopback, once in plain HTTP and once over TLS (Python's ssl module) per
# certificate of NB_CERT_DIR named in NB_CERTS ("server expired ..."). Prints
# "plain PORT", then "NAME PORT" per certificate, then "ready".
# Every server answers (GET and POST alike):
#   /echo...        200 text/plain: "METHOD PATH\n", the request's fields as
#                   received ("Name: value" lines), an empty line, the body
#   /chain/N?code=C a redirect (C, default 302) to "/chain/N-1?code=C" while
#                   N > 0; /chain/0... is an echo
#   /abs/N          a 302 to the absolute URL of /chain/N-1 on this server
#   /to?LOCATION    a 302 to LOCATION as written
#   /nolocation     a 302 without a Location
#   other paths     404 Not Found, body "missing"
import http.server
import os
import socket
import ssl
import threading


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle(self):
        # The handshake runs here, on the connection's own thread, so that a
        # client that fails it holds up nobody else.
        self.request.settimeout(10)
        if isinstance(self.request, ssl.SSLSocket):
            try:
                self.request.do_handshake()
            except (OSError, ssl.SSLError):
                return
        try:
            super().handle()
        except OSError:
            pass

    def reply(self, code, body=b"", location=None):
        self.send_response(code)
        self.send_header("Content-Type", "text/plain")
        if location is not None:
            self.send_header("Location", location)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        path = self.path
        if path.startswith("/chain/"):
            count, _, query = path[len("/chain/"):].partition("?")
            code = int(query[len("code="):]) if query.startswith("code=") else 302
            if int(count) > 0:
                return self.reply(code, location="/chain/%d?%s" % (int(count) - 1, query))
            path = "/echo" + path
        if path.startswith("/echo"):
            text = "%s %s\n%s" % (self.command, self.path, self.headers.as_string())
            return self.reply(200, text.encode("latin-1") + body)
        if path.startswith("/abs/"):
            scheme = "https" if isinstance(self.request, ssl.SSLSocket) else "http"
            count = int(path[len("/abs/"):])
            return self.reply(302, location="%s://%s/chain/%d" % (scheme, self.headers["Host"], count - 1))
        if path.startswith("/to?"):
            return self.reply(302, location=path[len("/to?"):])
        if path == "/nolocation":
            return self.reply(302)
        self.reply(404, b"missing")

    do_GET = answer
    do_POST = answer


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, context):
        self.context = context
        super().__init__(("127.0.0.1", 0), Handler)

    def get_request(self):
        sock, address = self.socket.accept()
        if self.context is not None:
            sock = self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, address

    def handle_error(self, request, client_address):
        pass


def serve(name, context):
    server = Server(context)
    print("%s %d" % (name, server.server_address[1]), flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()


serve("plain", None)
directory = os.environ.get("NB_CERT_DIR", ".")
for name in os.environ.get("NB_CERTS", "").split():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(directory, name + ".pem"), os.path.join(directory, name + ".key"))
    serve(name, context)
print("ready", flush=True)
threading.Event().wait()
