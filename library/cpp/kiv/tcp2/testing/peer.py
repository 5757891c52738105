#!/usr/bin/env python3
"""An independent "tcp2" peer for the tests, standard library only.

Every message starts with a 14-byte base header, little-endian:
  u64 request id, u32 header size (these 14 bytes included), u8 version (1), u8 type
  (1 request, 2 response, 3 cancel).
Request:  base, u32 content length, service name (header size - 18 bytes), content.
Response: base (header size 20), u16 code, u32 content length, content.
Cancel:   base alone, header size 14.

  peer.py server HOST   listens on HOST, port from the kernel, prints "port N",
                        serves one connection after another, answers by service,
                        prints "cancel ID" for each cancel, exits 0 after "quit".
  peer.py client HOST PORT
                        talks to a tcp2 server that answers "srv:" + service +
                        ":" + content, checks every byte, exits 0 on success.
"""

import socket
import struct
import sys

BASE = struct.Struct("<QIBB")


def fail(text):
    print("ERROR " + text, file=sys.stderr, flush=True)
    sys.exit(1)


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_message(conn):
    """(id, type, extra header bytes, content) or None at the end of the stream."""
    head = recv_exact(conn, 14)
    if head is None:
        return None
    rid, size, version, mtype = BASE.unpack(head)
    if version != 1:
        fail("version %d" % version)
    rest = recv_exact(conn, size - 14) if size > 14 else b""
    if mtype == 1:
        if size < 18:
            fail("request header size %d" % size)
        (length,) = struct.unpack_from("<I", rest, 0)
        return rid, mtype, rest, recv_exact(conn, length) if length else b""
    if mtype == 2:
        if size != 20:
            fail("response header size %d" % size)
        code, length = struct.unpack_from("<HI", rest, 0)
        if code != 0 and length != 0:
            fail("error response with content")
        return rid, mtype, rest, recv_exact(conn, length) if length else b""
    if mtype == 3:
        if size != 14:
            fail("cancel header size %d" % size)
        return rid, mtype, rest, b""
    fail("type %d" % mtype)


def request(rid, service, content):
    return BASE.pack(rid, 18 + len(service), 1, 1) + struct.pack("<I", len(content)) + service + content


def response(rid, code, content=b""):
    return BASE.pack(rid, 20, 1, 2) + struct.pack("<HI", code, len(content)) + content


def cancel(rid):
    return BASE.pack(rid, 14, 1, 3)


def serve(host):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.bind((host, 0))
    listener.listen(8)
    listener.settimeout(60)
    print("port %d" % listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        conn.settimeout(60)
        if not serve_connection(conn):
            return


def serve_connection(conn):
    """Answers by service; False after "quit"."""
    expected_id = 1
    held = {}
    reorder = []
    while True:
        message = read_message(conn)
        if message is None:
            return True
        rid, mtype, rest, content = message
        if mtype == 3:
            if rid not in held:
                fail("cancel of unknown id %d" % rid)
            print("cancel %d" % rid, flush=True)
            # A late answer, which the client must drop.
            conn.sendall(response(rid, 0, b"late"))
            continue
        if mtype != 1:
            fail("type %d from a client" % mtype)
        if rid != expected_id:
            fail("id %d, expected %d" % (rid, expected_id))
        expected_id += 1
        service = rest[4:]
        if service == b"echo":
            conn.sendall(response(rid, 0, b"peer:" + content))
        elif service == b"empty":
            conn.sendall(response(rid, 1))
        elif service == b"err":
            conn.sendall(response(rid, 42))
        elif service == b"hold":
            held[rid] = content
        elif service == b"reorder":
            reorder.append((rid, content))
            if len(reorder) == 2:
                for r, c in reversed(reorder):
                    conn.sendall(response(r, 0, c))
                reorder = []
        elif service == b"type1":
            conn.sendall(request(rid, b"x", b""))
        elif service == b"close":
            conn.close()
            return True
        elif service == b"quit":
            conn.sendall(response(rid, 0, b"bye"))
            conn.close()
            return False
        else:
            conn.sendall(response(rid, 0, b"service:" + service))


def expect(conn, rid, code, content):
    message = read_message(conn)
    if message is None:
        fail("closed while waiting for %d" % rid)
    got_id, mtype, rest, got = message
    if mtype != 2:
        fail("type %d from a server" % mtype)
    (got_code,) = struct.unpack_from("<H", rest, 0)
    if (got_id, got_code, got) != (rid, code, content):
        fail("got %r, expected %r" % ((got_id, got_code, got), (rid, code, content)))


def talk(host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    conn = socket.create_connection((host, port), timeout=30)
    conn.sendall(request(1, b"echo", b"abc"))
    expect(conn, 1, 0, b"srv:echo:abc")
    for n in (0, 32, 33, 300):
        service = b"s" * n
        conn.sendall(request(2, service, b"x"))
        expect(conn, 2, 0, b"srv:" + service + b":x")
    # An unanswered request: code 1, no content.
    conn.sendall(request(3, b"noreply", b""))
    expect(conn, 3, 1, b"")
    # Pipelined in one write, answered in order by the test server.
    conn.sendall(b"".join(request(100 + i, b"echo", b"%d" % i) for i in range(200)))
    answers = {}
    for _ in range(200):
        rid, _, _, content = read_message(conn)
        answers[rid] = content
    if answers != {100 + i: b"srv:echo:%d" % i for i in range(200)}:
        fail("pipelined answers")
    # A cancel reaches the handler, which then answers "cancelled".
    conn.sendall(request(4, b"wait", b""))
    conn.sendall(cancel(4))
    expect(conn, 4, 0, b"cancelled")
    # A response sent to a server is ignored and the connection lives on.
    conn.sendall(response(5, 0, b"odd"))
    conn.sendall(request(6, b"echo", b"after"))
    expect(conn, 6, 0, b"srv:echo:after")
    # Garbage on a second connection closes that one only.
    # So does a peer that leaves in the middle of a message.
    for bad in (BASE.pack(1, 5, 1, 1), BASE.pack(1, 40000, 1, 1), BASE.pack(1, 18, 9, 1), b"\xff" * 64,
                request(1, b"echo", b"abcdef")[:21]):
        other = socket.socket(family, socket.SOCK_STREAM)
        other.settimeout(30)
        other.connect((host, port))
        other.sendall(bad)
        other.shutdown(socket.SHUT_WR)
        try:
            rest = other.recv(100)
        except ConnectionResetError:
            rest = b""
        if rest:
            fail("answer to garbage %r" % bad)
        other.close()
    conn.sendall(request(7, b"echo", b"still"))
    expect(conn, 7, 0, b"srv:echo:still")
    conn.close()
    print("OK", flush=True)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "server":
        serve(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "client":
        talk(sys.argv[2], int(sys.argv[3]))
    else:
        fail("usage: peer.py server HOST | client HOST PORT")


if __name__ == "__main__":
    main()
