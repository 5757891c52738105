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
  "pad"      the body filled up with blanks to this many bytes
  "gzip"     the body sent gzip-compressed (Content-Encoding: gzip)
  "spaces"   the body is this many blanks, compressed piece by piece with "gzip"
  "chunked"  the body sent in chunks of 4 KiB
  "stuffed"  the body gzip-compressed into this many bytes: empty deflate
             blocks, then the body in one stored block
  "toend"    the body runs to the end of the connection (no length, no
             chunks); over TLS the end is a close_notify
Each request appends one JSON line to RECORD: {"path", "raw" (the request's
bytes in hex), "fields" ([name, value in hex] of a form body), "json" (a JSON
body read back)}; a client that closes its connection during a delay adds
{"closed": path}.
"""
import http.server
import json
import struct
import zlib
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
        data += b" " * max(0, answer.get("pad", 0) - len(data))
        if "spaces" in answer:
            data = gzip_spaces(answer["spaces"])
        elif "stuffed" in answer:
            data = gzip_stuffed(data, answer["stuffed"])
        elif answer.get("gzip"):
            data = gzip_bytes(data)
        self.send_response(answer.get("status", 200))
        self.send_header("Content-Type", "application/json")
        if answer.get("gzip") or "spaces" in answer or "stuffed" in answer:
            self.send_header("Content-Encoding", "gzip")
        if answer.get("echo_header"):
            self.send_header("X-Echo", body.decode("latin-1"))
        if answer.get("chunked"):
            self.send_header("Transfer-Encoding", "chunked")
            pieces = [data[at:at + 4096] for at in range(0, len(data), 4096)]
            data = b"".join(b"%x\r\n%s\r\n" % (len(piece), piece) for piece in pieces) + b"0\r\n\r\n"
        elif not answer.get("toend"):
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            self.wfile.write(data)
            if answer.get("toend") and isinstance(self.connection, ssl.SSLSocket):
                # A TLS stream ends with close_notify; without it the body could be cut short.
                self.wfile.flush()
                self.connection.unwrap()
        except (OSError, ValueError):
            pass  # the client stopped reading: what a bounded reader does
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


def gzip_bytes(data):
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    return packer.compress(data) + packer.flush()


def gzip_stuffed(data, size):
    """A gzip member (RFC 1952) of exactly `size` bytes holding `data`:
    empty stored deflate blocks (RFC 1951) of 5 bytes each, then `data` with
    up to 4 blanks added in one final stored block."""
    head = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff"
    empty, blanks = divmod(size - len(head) - 5 - len(data) - 8, 5)
    data += b" " * blanks
    last = b"\x01" + struct.pack("<HH", len(data), len(data) ^ 0xFFFF) + data
    tail = struct.pack("<II", zlib.crc32(data), len(data))
    return head + b"\x00\x00\x00\xff\xff" * empty + last + tail


def gf2_times(matrix, vector):
    total = 0
    row = 0
    while vector:
        if vector & 1:
            total ^= matrix[row]
        vector >>= 1
        row += 1
    return total


def gf2_square(matrix):
    return [gf2_times(matrix, row) for row in matrix]


def crc32_combine(crc1, crc2, length2):
    """The CRC-32 of A + B from those of A and B and the length of B."""
    odd = [0xEDB88320] + [1 << n for n in range(31)]  # the operator of one zero bit
    even = gf2_square(odd)
    odd = gf2_square(even)
    while length2:
        even = gf2_square(odd)
        if length2 & 1:
            crc1 = gf2_times(even, crc1)
        length2 >>= 1
        if not length2:
            break
        odd = gf2_square(even)
        if length2 & 1:
            crc1 = gf2_times(odd, crc1)
        length2 >>= 1
    return crc1 ^ crc2


def gzip_spaces(count):
    """A gzip member of `count` blanks (a multiple of 1 MiB), made without
    compressing them all: after a full flush every MiB compresses alike."""
    piece = b" " * (1 << 20)
    pieces = count >> 20
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    first = packer.compress(piece) + packer.flush(zlib.Z_FULL_FLUSH)
    again = packer.compress(piece) + packer.flush(zlib.Z_FULL_FLUSH)
    crc, block, length = 0, zlib.crc32(piece), len(piece)
    while pieces:
        if pieces & 1:
            crc = crc32_combine(crc, block, length)
        block = crc32_combine(block, block, length)
        length *= 2
        pieces >>= 1
    head = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff"
    tail = packer.flush() + (crc).to_bytes(4, "little") + (count & 0xFFFFFFFF).to_bytes(4, "little")
    return head + first + again * ((count >> 20) - 1) + tail


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that hangs up is no news; the test's stderr stays clean


server = Server(("127.0.0.1", 0), Handler)
if len(sys.argv) > 3 and sys.argv[3] == "--tls":
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[4], sys.argv[5])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
server.shutdown()
