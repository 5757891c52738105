"""Short TLS connections that each end at one stage, for the HTTPS server's tests.

Usage: tls_churn.py PORT CAFILE STAGE COUNT. Makes COUNT connections to
127.0.0.1:PORT one after another; each ends (the client closes its socket,
no close_notify) at STAGE:

  connect     before sending a byte
  hello       after half of its ClientHello
  handshake   after the handshake, before a request
  head        after half a request head
  body        after the head and half of the body
  unread      after a whole request, without reading the reply
  reply       after reading the whole reply
  close       after a "Connection: close" request and the server's close

Exits 0 when every connection went as planned.
"""

import socket
import ssl
import sys

port, cafile, stage, count = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
context = ssl.create_default_context(cafile=cafile)


def client_hello():
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def read_reply(tls):
    # The echo service's reply ends with its body.
    data = b""
    while not data.endswith(b"GET echo  "):
        chunk = tls.recv(4096)
        if not chunk:
            raise RuntimeError("short reply")
        data += chunk


def one():
    raw = socket.create_connection(("127.0.0.1", port), timeout=30)
    sock = raw
    try:
        if stage == "connect":
            return
        if stage == "hello":
            hello = client_hello()
            raw.sendall(hello[: len(hello) // 2])
            return
        tls = sock = context.wrap_socket(raw, server_hostname="localhost")
        if stage == "handshake":
            return
        if stage == "head":
            tls.sendall(b"GET /echo HTTP/1.1\r\nHost: loc")
        elif stage == "body":
            tls.sendall(b"POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc")
        elif stage == "unread":
            tls.sendall(b"GET /echo HTTP/1.1\r\n\r\n")
        elif stage == "reply":
            tls.sendall(b"GET /echo HTTP/1.1\r\n\r\n")
            read_reply(tls)
        elif stage == "close":
            tls.sendall(b"GET /echo HTTP/1.1\r\nConnection: close\r\n\r\n")
            read_reply(tls)
            while tls.recv(4096):
                pass
        else:
            raise RuntimeError("unknown stage " + stage)
    finally:
        sock.close()


for _ in range(count):
    one()
