"""Serves one directory over HTTP or HTTPS on 127.0.0.1 and prints every
/report query it receives as a line "report QUERY" (the browser test's way
back from the page). Usage: page_server.py DIR [CERT KEY]; prints
"port N" once listening."""
import http.server
import ssl
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=sys.argv[1], **kwargs)

    def do_GET(self):
        if self.path.startswith("/report?"):
            print("report " + self.path[len("/report?"):], flush=True)
            self.send_response(204)
            self.end_headers()
            return
        super().do_GET()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if len(sys.argv) > 3:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print("port %d" % server.server_address[1], flush=True)
server.serve_forever()
