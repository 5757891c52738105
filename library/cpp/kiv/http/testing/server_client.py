#!/usr/bin/python3
"""Client-side peer for the HTTP server's tests, built on Python's http.client
and raw sockets (RFC 9112 framing as Python reads it).

Usage: server_client.py COMMAND PORT ARGS...
  pipeline PORT N [HOST]      send N GET requests for /0 .. /N-1 in one segment,
                              read the N responses; prints a JSON list of
                              [status, body, Connection header]
  request PORT METHOD PATH BODY [NAME: VALUE ...]
                              one request through http.client; prints JSON
                              {status, reason, headers, body}, the body
                              gunzipped (and "gzipped": true) when so encoded
  sequence PORT STEPS [CAFILE]
                              the requests of the JSON list STEPS, each
                              [METHOD, PATH, BODY], one after another on one
                              connection (TLS for "localhost" checked against
                              CAFILE when given), each answer read by
                              http.client from the connection's one stream;
                              prints a JSON list of [status, Content-Length,
                              Connection, body] per answer, or ["error", the
                              failure's type] for the first that fails
  continue PORT FIRST SECOND [CAFILE]
                              sends GET FIRST and the head of a POST to SECOND
                              that asks for leave to send its 3-byte body
                              ("Expect: 100-continue") in one segment; reads
                              the GET's answer, then the interim answer, then
                              sends the body and reads the POST's answer;
                              prints a JSON list [status, body] of the GET's,
                              the interim status line, [status, body] of the
                              POST's, or ["error", the failure's type] where
                              one fails
  idle PORT N                 opens N connections that send nothing, prints
                              "ready", sends one request on a new connection
                              and prints its status, then holds the idle ones
                              until stdin closes
  drip PORT TEXT SECONDS      sends TEXT a byte at a time, SECONDS apart, until
                              the server closes; prints the seconds from the
                              first byte to the close (or -1 when all was sent)
"""
import gzip
import http.client
import json
import socket
import ssl
import sys
import time


class _Shared:
    """A socket stand-in for http.client.HTTPResponse that hands every
    response the same buffered reader and never closes it."""

    def __init__(self, reader):
        self.reader = reader

    def makefile(self, mode):
        reader = self.reader

        class Kept:
            def __getattr__(self, name):
                return getattr(reader, name)

            def close(self):
                pass

        return Kept()


def pipeline(port, n, host="127.0.0.1"):
    sock = socket.create_connection((host, port), timeout=20)
    sock.sendall(b"".join(b"GET /%d HTTP/1.1\r\nHost: x\r\n\r\n" % i for i in range(n)))
    out = []
    # One buffered reader for all responses: each response object reads
    # only its own message from it.
    reader = sock.makefile("rb")
    for _ in range(n):
        response = http.client.HTTPResponse(_Shared(reader))
        response.begin()
        out.append([response.status, response.read().decode("latin-1"), response.getheader("Connection")])
    print(json.dumps(out))


def request(port, method, path, body, headers):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    extra = {}
    for header in headers:
        name, _, value = header.partition(":")
        extra[name.strip()] = value.strip()
    conn.request(method, path, body=body.encode("latin-1") if body else None, headers=extra)
    response = conn.getresponse()
    data = response.read()
    result = {"status": response.status, "reason": response.reason,
              "headers": [[k, v] for k, v in response.getheaders()]}
    if response.getheader("Content-Encoding") == "gzip":
        data = gzip.decompress(data)
        result["gzipped"] = True
    result["body"] = data.decode("latin-1")
    print(json.dumps(result))


def sequence(port, steps, cafile=None):
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    if cafile:
        sock = ssl.create_default_context(cafile=cafile).wrap_socket(sock, server_hostname="localhost")
    # One buffered reader for all answers, as a client of a kept-alive
    # connection reads them: an answer holds only its own bytes.
    reader = sock.makefile("rb")
    out = []
    for method, path, body in steps:
        data = body.encode("latin-1")
        head = "%s %s HTTP/1.1\r\nHost: localhost\r\n" % (method, path)
        if data:
            head += "Content-Length: %d\r\n" % len(data)
        try:
            sock.sendall(head.encode("latin-1") + b"\r\n" + data)
            response = http.client.HTTPResponse(_Shared(reader), method=method)
            response.begin()
            text = response.read()
            out.append([response.status, response.getheader("Content-Length"), response.getheader("Connection"),
                        text.decode("latin-1")])
        except Exception as error:  # the failure is the result
            out.append(["error", type(error).__name__])
            break
    print(json.dumps(out))


def expect_continue(port, first, second, cafile=None):
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    if cafile:
        sock = ssl.create_default_context(cafile=cafile).wrap_socket(sock, server_hostname="localhost")
    reader = sock.makefile("rb")
    out = []
    try:
        sock.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % first.encode("latin-1") +
                     b"POST %s HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"
                     % second.encode("latin-1"))
        response = http.client.HTTPResponse(_Shared(reader))
        response.begin()
        out.append([response.status, response.read().decode("latin-1")])
        # http.client skips interim answers: this one is read by hand.
        interim = reader.readline().decode("latin-1").rstrip("\r\n")
        if reader.readline() != b"\r\n":
            raise ValueError("interim answer with fields")
        out.append(interim)
        sock.sendall(b"abc")
        response = http.client.HTTPResponse(_Shared(reader), method="POST")
        response.begin()
        out.append([response.status, response.read().decode("latin-1")])
    except Exception as error:  # the failure is the result
        out.append(["error", type(error).__name__])
    print(json.dumps(out))


def idle(port, n):
    held = []
    for _ in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.connect(("127.0.0.1", port))
        held.append(s)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    conn.request("GET", "/fresh")
    print("ready %d" % conn.getresponse().status, flush=True)
    sys.stdin.read()


def drip(port, text, seconds):
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    start = time.monotonic()
    for byte in text.encode("latin-1"):
        try:
            sock.send(bytes([byte]))
        except OSError:
            break
        sock.settimeout(seconds)
        try:
            if sock.recv(1) == b"":
                print("%.2f" % (time.monotonic() - start))
                return
        except socket.timeout:
            pass
        except OSError:
            print("%.2f" % (time.monotonic() - start))
            return
    print("-1")


def main():
    command, port = sys.argv[1], int(sys.argv[2])
    args = sys.argv[3:]
    if command == "pipeline":
        pipeline(port, int(args[0]), *(args[1:]))
    elif command == "request":
        request(port, args[0], args[1], args[2], args[3:])
    elif command == "sequence":
        sequence(port, json.loads(args[0]), *(args[1:]))
    elif command == "continue":
        expect_continue(port, *args)
    elif command == "idle":
        idle(port, int(args[0]))
    elif command == "drip":
        drip(port, args[0], float(args[1]))


main()
