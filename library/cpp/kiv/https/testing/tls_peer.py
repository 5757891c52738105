"""A TLS server for the HTTPS client's tests, on a kernel port of 127.0.0.1.

Usage: tls_peer.py CERT KEY MODE. Prints its port, then serves until its
standard input closes. Every answer has the body named by the mode; "count"
bodies are the number of TLS handshakes the peer has completed so far. A mode
written "plain+MODE" serves MODE over plain TCP, for the same answers to a
plain-HTTP client.

Modes:
  count          200 with the handshake count, connection kept
  short-notify   Content-Length 10, 4 body bytes, then close_notify
  short-abrupt   Content-Length 10, 4 body bytes, then the TCP connection closes
  until-close    no Content-Length: the body ends with close_notify
  notify-after   the count, then close_notify with the TCP connection left open
  close-after    the count, then the TCP connection closes
  stall-tls      accepts TCP and never speaks TLS
  stall-answer   completes TLS, reads the request and never answers
  extra          the count followed by bytes nobody asked for
  status:LINE    LINE as the status line with a 2-byte body
  status-target  the request target without its "/", percent-decoded, as
                 the status line with a 2-byte body
  k-lzma:HEX     a k-lzma body: the bytes of HEX, or without them "lzma body"
                 as liblzma encodes it with lc 4, lp 0
"""

import lzma
import socket
import ssl
import sys
import threading
import time
import urllib.parse

cert, key, mode = sys.argv[1], sys.argv[2], sys.argv[3]
plain = mode.startswith("plain+")
mode = mode[len("plain+"):] if plain else mode
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
handshakes = 0
lock = threading.Lock()


def read_request(tls):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = tls.recv(4096)
        if not chunk:
            return None
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = tls.recv(4096)
        if not chunk:
            return None
        rest += chunk
    return head


def answer(body, status=b"HTTP/1.1 200 OK"):
    return status + b"\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body


def lzma_answer(hex_body):
    if hex_body:
        body = bytes.fromhex(hex_body)
    else:
        alone = lzma.compress(b"lzma body", format=lzma.FORMAT_ALONE,
                              filters=[{"id": lzma.FILTER_LZMA1, "preset": 0, "lc": 4, "lp": 0}])
        # Our stream has no size field: the 5 property bytes, then the data.
        body = alone[:5] + alone[13:]
    return (b"HTTP/1.1 200 OK\r\nContent-Encoding: k-lzma\r\nContent-Length: " + str(len(body)).encode() +
            b"\r\n\r\n" + body)


def hold():
    time.sleep(60)


def serve(conn):
    global handshakes
    if mode == "stall-tls":
        hold()
        return
    try:
        tls = conn if plain else context.wrap_socket(conn, server_side=True)
    except (ssl.SSLError, OSError):
        conn.close()
        return
    with lock:
        handshakes += 1
    try:
        while (head := read_request(tls)) is not None:
            with lock:
                count = str(handshakes).encode()
            if mode == "count":
                tls.sendall(answer(count))
            elif mode == "short-notify":
                tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd")
                tls.unwrap()
                hold()
                return
            elif mode == "short-abrupt":
                tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd")
                conn.shutdown(socket.SHUT_RDWR)
                conn.close()
                return
            elif mode == "until-close":
                tls.sendall(b"HTTP/1.1 200 OK\r\n\r\nbody to the end")
                tls.unwrap()
                hold()
                return
            elif mode in ("notify-after", "close-after"):
                tls.sendall(answer(count))
                time.sleep(0.2)
                if mode == "notify-after":
                    tls.unwrap()
                    hold()
                else:
                    conn.shutdown(socket.SHUT_RDWR)
                return
            elif mode == "stall-answer":
                hold()
                return
            elif mode == "extra":
                tls.sendall(answer(count) + b"junk")
            elif mode.startswith("status:"):
                tls.sendall(answer(b"st", mode[7:].encode()))
            elif mode == "status-target":
                target = head.split(b"\r\n")[0].split(b" ")[1]
                tls.sendall(answer(b"st", urllib.parse.unquote_to_bytes(target[1:])))
            elif mode.startswith("k-lzma:"):
                tls.sendall(lzma_answer(mode[7:]))
    except (ssl.SSLError, OSError, ValueError):
        pass
    finally:
        conn.close()


def main():
    server = socket.create_server(("127.0.0.1", 0))
    print(server.getsockname()[1], flush=True)

    def accept():
        while True:
            conn, _ = server.accept()
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    sys.stdin.read()


main()
