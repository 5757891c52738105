#!/usr/bin/python3
"""A scripted HTTP/1.1 server on a raw socket, for well-behaved, faulty and
hostile answers.

Usage: raw_peer.py [--unix PATH] [--rcvbuf BYTES] [--report-eof] [--tls CERT KEY] SCRIPT
Listens on 127.0.0.1 with a port from the kernel (or on the unix socket PATH),
prints the port (or 0) and a line feed, and serves until stdin closes.
--rcvbuf sets SO_RCVBUF of the listening socket (and so of its connections);
--report-eof prints "eof" on a line whenever a client ends a connection
after its script; --tls speaks TLS on every connection with the certificate
CERT and its key KEY (["close"] then ends the TCP connection without a
close_notify, as a server that drops a kept connection does).
SCRIPT is JSON: a list of connection scripts; the n-th accepted connection
runs entry n (the last entry for every later one). A connection script is a
list of steps run in order:
  ["read"]          read one request: the head up to the empty line, then a
                    Content-Length body (RFC 9112 section 6.3)
  ["echo"]          answer 200 with the last request's bytes as the body
  ["send", TEXT]    send TEXT (latin-1 code points as bytes)
  ["routed", {TARGET: TEXT, ...}]
                    send the TEXT of the last request's target (a 404
                    answer for any other), so that every connection may run
                    one script whichever request it carries
  ["repeat", TEXT, N] send TEXT N times
  ["gzip", N]       answer 200 with a gzip body that inflates to N zero bytes
  ["coded", CODING, FORMAT, TEXT]
                    answer 200 with "Content-Encoding: CODING" and TEXT
                    compressed by zlib as FORMAT: "gzip", "zlib" or "raw"
                    (deflate without a wrapper, RFC 1951)
  ["sleep", SECS]
  ["close"]         close the connection now
  ["reset"]         close the connection with a reset (RST) now
  ["say", TEXT]     print TEXT on a line of its own (after "close" or "reset"
                    too: the test learns that the peer has done so)
After the last step the connection stays open until the client closes it,
unless a step closed it.
"""
import gzip
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time
import zlib


def read_request(conn, pending):
    while b"\r\n\r\n" not in pending:
        data = conn.recv(65536)
        if not data:
            return None, b""
        pending += data
    end = pending.index(b"\r\n\r\n") + 4
    head = pending[:end]
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(pending) < end + length:
        data = conn.recv(65536)
        if not data:
            return None, b""
        pending += data
    return pending[:end + length], pending[end + length:]


report_lock = threading.Lock()
report_eof = False


def serve(conn, steps, tls):
    pending = b""
    last = b""
    try:
        if tls:
            conn = tls.wrap_socket(conn, server_side=True)
        for step in steps:
            kind = step[0]
            if kind == "read":
                last, pending = read_request(conn, pending)
                if last is None:
                    return
            elif kind == "echo":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(last) + last)
            elif kind == "send":
                conn.sendall(step[1].encode("latin-1"))
            elif kind == "routed":
                target = last.split(b" ", 2)[1].decode("latin-1") if last.count(b" ") >= 2 else ""
                text = step[1].get(target, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                conn.sendall(text.encode("latin-1"))
            elif kind == "repeat":
                block = step[1].encode("latin-1")
                for _ in range(step[2]):
                    conn.sendall(block)
            elif kind == "gzip":
                body = gzip.compress(bytes(step[1]))
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: %d\r\n\r\n"
                             % len(body) + body)
            elif kind == "coded":
                bits = {"gzip": 31, "zlib": 15, "raw": -15}[step[2]]
                packer = zlib.compressobj(6, zlib.DEFLATED, bits)
                body = packer.compress(step[3].encode("latin-1")) + packer.flush()
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Encoding: %s\r\nContent-Length: %d\r\n\r\n"
                             % (step[1].encode("latin-1"), len(body)) + body)
            elif kind == "sleep":
                time.sleep(step[1])
            elif kind == "close":
                conn.close()
                conn = None
            elif kind == "reset":
                # No lingering: the kernel sends RST in place of FIN.
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                conn.close()
                conn = None
            elif kind == "say":
                with report_lock:
                    sys.stdout.write(step[1] + "\n")
                    sys.stdout.flush()
        if conn is None:
            return
        while conn.recv(65536):
            pass
        if report_eof:
            with report_lock:
                sys.stdout.write("eof\n")
                sys.stdout.flush()
    except OSError:
        pass
    finally:
        if conn is not None:
            conn.close()


def main():
    global report_eof
    args = sys.argv[1:]
    unix_path = None
    rcvbuf = None
    tls = None
    while args[0].startswith("--"):
        if args[0] == "--unix":
            unix_path = args[1]
            args = args[2:]
        elif args[0] == "--rcvbuf":
            rcvbuf = int(args[1])
            args = args[2:]
        elif args[0] == "--report-eof":
            report_eof = True
            args = args[1:]
        elif args[0] == "--tls":
            tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            tls.load_cert_chain(args[1], args[2])
            args = args[3:]
        else:
            sys.exit("unknown option " + args[0])
    scripts = json.loads(args[0])
    if unix_path:
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(unix_path)
        port = 0
    else:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        port = listener.getsockname()[1]
    if rcvbuf:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    # Room for every connection a test opens at once: a full accept queue
    # drops SYNs, and the client's one-second connect deadline then fails.
    listener.listen(1024)

    def accept_loop():
        index = 0
        while True:
            conn, _ = listener.accept()
            steps = scripts[min(index, len(scripts) - 1)]
            index += 1
            threading.Thread(target=serve, args=(conn, steps, tls), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    sys.stdout.write("%d\n" % port)
    sys.stdout.flush()
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
