#!/usr/bin/python3
"""Reads requests with Python's http.server and answers what it understood.

Listens on 127.0.0.1 with a port from the kernel, prints the port, then
serves connections until stdin closes. Each answer body is:
  method, target, each header as "name: value", an empty line, the body in hex.
"""
import http.server
import socketserver
import sys
import threading


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def handle_one_request(self):
        self.raw_requestline = self.rfile.readline(65537)
        if not self.raw_requestline:
            self.close_connection = True
            return
        if not self.parse_request():
            return
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        lines = [self.command, self.path]
        lines += ["%s: %s" % (name, value) for name, value in self.headers.items()]
        lines += ["", body.hex()]
        answer = "\n".join(lines).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)
        self.close_connection = True

    def log_message(self, *args):
        pass


server = socketserver.TCPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
server.shutdown()
