#!/usr/bin/python3
"""A stand-in for the secret-validation service, for the validator's tests.

    validation_stub.py SCRIPT RECORD [--tls CERT KEY]

Listens on 127.0.0.1 with a port from the kernel, prints the port, and
serves until stdin closes. The API: POST api/v1/validate/<type> with a form
body, api/v1/validate/ssl and api/v1/known with JSON bodies, JSON answers.

SCRIPT is a JSON object from request path (or "*" for any other) to the
answer to give there, or to a list of answers given in turn (the last one
again once the list is used up):
  "status"   status code (200)
  "json"     a value sent as JSON text        "text"  a body as is (UTF-8)
  "repeat"   the body repeated this often     "delay" seconds before answering
  "echo"     the body is the whole request as received
  "echo_header"  the request body also goes into the header "X-Echo"
  "raw"      bytes (hex) sent instead of an HTTP answer, then the connection closes
Each request appends one JSON line to RECORD: {"path", "raw" (the request's
bytes in hex), "fields" ([name, value in hex] of a form body), "json" (a JSON
body read back)}; a client that closes its connection during a delay adds
{"closed": path}.
"""
import http.server
import json
import select
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

script = json.loads(sys.argv[1])
record_path = sys.argv[2]
record_lock = threading.Lock()
asked = {}


def record(entry):
    with record_lock, open(record_path, "a") as out:
        out.write(json.dumps(entry) + "\n")


class RecordingReader:
    """Keeps every byte the request parser takes from the connection."""

    def __init__(self, inner):
        self.inner = inner
        self.taken = bytearray()

    def readline(self, limit=-1):
        line = self.inner.readline(limit)
        self.taken += line
        return line

    def read(self, size=-1):
        data = self.inner.read(size)
        self.taken += data
        return data

    def __getattr__(self, name):
        return getattr(self.inner, name)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def setup(self):
        super().setup()
        self.rfile = RecordingReader(self.rfile)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        entry = {"path": self.path, "raw": bytes(self.rfile.taken).hex()}
        kind = self.headers.get("Content-Type", "")
        if kind == "application/x-www-form-urlencoded":
            fields = urllib.parse.parse_qsl(body.decode("latin-1"), keep_blank_values=True,
                                            encoding="latin-1", errors="strict")
            entry["fields"] = [[name, value.encode("latin-1").hex()] for name, value in fields]
        elif kind == "application/json":
            entry["json"] = json.loads(body.decode("utf-8"))
        record(entry)

        answer = script.get(self.path, script.get("*", {}))
        if isinstance(answer, list):
            with record_lock:
                turn = asked.get(self.path, 0)
                asked[self.path] = turn + 1
            answer = answer[min(turn, len(answer) - 1)]
        if not self.wait(answer.get("delay", 0)):
            record({"closed": self.path})
            self.close_connection = True
            return
        if "raw" in answer:
            self.wfile.write(bytes.fromhex(answer["raw"]))
            self.close_connection = True
            return
        if answer.get("echo"):
            data = bytes(self.rfile.taken)
        elif "json" in answer:
            data = json.dumps(answer["json"]).encode()
        else:
            data = answer.get("text", "").encode()
        data *= answer.get("repeat", 1)
        self.send_response(answer.get("status", 200))
        self.send_header("Content-Type", "application/json")
        if answer.get("echo_header"):
            self.send_header("X-Echo", body.decode("latin-1"))
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    def wait(self, seconds):
        """Waits, watching the connection: False when the client closed it."""
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return True
            readable, _, _ = select.select([self.connection], [], [], left)
            if readable:
                try:
                    if not self.connection.recv(1, socket.MSG_PEEK):
                        return False
                except OSError:
                    return False
                time.sleep(min(left, 0.05))

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
if len(sys.argv) > 3 and sys.argv[3] == "--tls":
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[4], sys.argv[5])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
server.shutdown()
