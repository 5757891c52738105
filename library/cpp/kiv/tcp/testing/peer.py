#!/usr/bin/env python3
"""An independent peer of the "tcp" request transport, written from its frame
layout alone (every integer unsigned 32-bit little-endian):

    request:  L = 20 + S + D (4) | request id (16) | S (4) | service (S) | data (D)
    response: L = 16 + D (4)     | request id (16) | data (D)

server: listens on 127.0.0.1 (port from the kernel), prints the port and
    answers every connection until killed. By service:
      "echo"      the data back;
      "describe"  a JSON record of the frame as it arrived (every field and
                  the raw bytes in hex);
      "hold"      kept unanswered; "flush" answers every held request of the
                  connection in reverse order, then itself with "flushed";
      "stray"     first an answer under an id nobody sent, then the echo;
      "close"     closes the connection without answering;
      "half"      writes the first half of the answer frame and closes;
      "short"     answers with a length field of 8 (below the id) and closes;
      "huge"      answers with a length field of 0xFFFFFFFF and stays open.

client PORT: sends request frames to a server on 127.0.0.1:PORT that answers
    service + "|" + data (service "id": the request id itself) and checks
    every answer byte by byte. Prints "ok" and exits 0, or prints what
    differed and exits 1.
"""
import json
import os
import socket
import struct
import sys
import threading


def read_exact(sock, count):
    chunks = []
    while count:
        chunk = sock.recv(min(count, 1 << 16))
        if not chunk:
            return None
        chunks.append(chunk)
        count -= len(chunk)
    return b"".join(chunks)


def response_frame(request_id, data):
    return struct.pack("<I", 16 + len(data)) + request_id + data


def request_frame(request_id, service, data):
    return struct.pack("<I", 20 + len(service) + len(data)) + request_id + struct.pack("<I", len(service)) + service + data


def serve_connection(conn):
    held = []
    with conn:
        while True:
            head = read_exact(conn, 4)
            if head is None:
                return
            (length,) = struct.unpack("<I", head)
            payload = read_exact(conn, length)
            if payload is None or length < 20:
                return
            request_id = payload[:16]
            (service_length,) = struct.unpack("<I", payload[16:20])
            if 20 + service_length > length:
                return
            service = payload[20:20 + service_length]
            data = payload[20 + service_length:]
            if service == b"echo":
                conn.sendall(response_frame(request_id, data))
            elif service.startswith(b"describe"):
                record = {
                    "length": length,
                    "id": request_id.hex(),
                    "service_length": service_length,
                    "service": service.decode("latin-1"),
                    "data": data.hex(),
                    "frame": (head + payload).hex(),
                }
                conn.sendall(response_frame(request_id, json.dumps(record, sort_keys=True).encode()))
            elif service == b"hold":
                held.append((request_id, data))
            elif service == b"flush":
                out = b"".join(response_frame(i, d) for i, d in reversed(held))
                held.clear()
                conn.sendall(out + response_frame(request_id, b"flushed"))
            elif service == b"stray":
                stray = bytes(255 - b for b in request_id)
                conn.sendall(response_frame(stray, b"nobody") + response_frame(request_id, data))
            elif service == b"close":
                return
            elif service == b"short":
                conn.sendall(struct.pack("<I", 8) + request_id[:8])
                return
            elif service == b"huge":
                conn.sendall(struct.pack("<I", 0xFFFFFFFF) + request_id + data)
                held.append((request_id, data))  # and keep the connection open
            elif service == b"half":
                frame = response_frame(request_id, data)
                conn.sendall(frame[:len(frame) // 2])
                return
            else:
                conn.sendall(response_frame(request_id, b"unknown service"))


def run_server():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(128)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve_connection, args=(conn,), daemon=True).start()


def expect_answer(sock, request_id, data, what):
    want = response_frame(request_id, data)
    got = read_exact(sock, len(want))
    if got != want:
        if got is None:
            raise AssertionError("%s: the connection ended" % what)
        at = next(i for i in range(len(want)) if want[i] != got[i])
        raise AssertionError("%s: %d bytes, the first difference at byte %d: wanted %s, got %s"
                             % (what, len(want), at, want[at:at + 24].hex(), got[at:at + 24].hex()))


def run_client(port):
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    cases = [
        (b"echo", b"abc"),
        (b"", b""),
        (b"s" * 200, b"d"),
        (b"large", bytes(range(256)) * 400),
        (b"\x00\xff", b"\x00\x01\x02"),
    ]
    for number, (service, data) in enumerate(cases):
        request_id = os.urandom(16)
        sock.sendall(request_frame(request_id, service, data))
        expect_answer(sock, request_id, service + b"|" + data, "case %d" % number)

    # The request id is handed to the server unchanged.
    request_id = os.urandom(16)
    sock.sendall(request_frame(request_id, b"id", b""))
    expect_answer(sock, request_id, request_id, "request id")

    # A frame dribbled in byte by byte.
    request_id = os.urandom(16)
    for byte in request_frame(request_id, b"slow", b"xyz"):
        sock.sendall(bytes([byte]))
    expect_answer(sock, request_id, b"slow|xyz", "dribbled frame")

    # Many requests in one write; answers matched by id.
    ids = [os.urandom(16) for _ in range(64)]
    sock.sendall(b"".join(request_frame(i, b"p", b"%d" % n) for n, i in enumerate(ids)))
    answers = {}
    for _ in ids:
        head = read_exact(sock, 20)
        (length,) = struct.unpack("<I", head[:4])
        answers[head[4:20]] = read_exact(sock, length - 16)
    for n, i in enumerate(ids):
        if answers.get(i) != b"p|%d" % n:
            raise AssertionError("pipelined %d: %r" % (n, answers.get(i)))
    sock.close()
    print("ok")


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "server":
        run_server()
    elif len(sys.argv) == 3 and sys.argv[1] == "client":
        try:
            run_client(int(sys.argv[2]))
        except Exception as error:  # reported to the test, which shows it
            print("failed: %s" % error)
            sys.exit(1)
    else:
        sys.stderr.write(__doc__)
        sys.exit(2)


if __name__ == "__main__":
    main()
