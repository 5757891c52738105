#!/usr/bin/env python3
"""An independent peer of the "udp" request transport, standard library only.

Datagram: bytes 0-3 the 32-bit MurmurHash2 (seed 0) of bytes 4 to the end,
most significant byte first; byte 4 the type (1 request, 2 response, 3 stop);
then the type's fields, each a little-endian 32-bit length (0xFFFFFFFF means
a 64-bit length follows) and its bytes. A request holds RequestId, Service and
Data; a response RequestId and Data. Datagrams under 16 bytes or with a wrong
checksum are dropped.

  peer.py server HOST      serves on (HOST, kernel port), prints the port,
                           answers b"py:" + service + b":" + data until a
                           request for the service "quit" (or 60 s idle)
  peer.py client HOST PORT sends requests to a server that answers
                           service + b"|" + data and checks every answer;
                           exit status 0 when all were right
"""

import os
import socket
import struct
import sys


def murmur2(data, seed=0):
    m = 0x5BD1E995
    length = len(data)
    h = (seed ^ length) & 0xFFFFFFFF
    i = 0
    while length - i >= 4:
        k = struct.unpack_from("<I", data, i)[0]
        k = (k * m) & 0xFFFFFFFF
        k ^= k >> 24
        k = (k * m) & 0xFFFFFFFF
        h = (h * m) & 0xFFFFFFFF
        h ^= k
        i += 4
    rest = length - i
    if rest == 3:
        h ^= data[i + 2] << 16
    if rest >= 2:
        h ^= data[i + 1] << 8
    if rest >= 1:
        h ^= data[i]
        h = (h * m) & 0xFFFFFFFF
    h ^= h >> 13
    h = (h * m) & 0xFFFFFFFF
    h ^= h >> 15
    return h


def field(value):
    if len(value) >= 0xFFFFFFFF:
        return struct.pack("<IQ", 0xFFFFFFFF, len(value)) + value
    return struct.pack("<I", len(value)) + value


def packet(kind, *fields):
    body = bytes([kind]) + b"".join(field(f) for f in fields)
    return struct.pack(">I", murmur2(body)) + body


def parse(datagram):
    """(type, [fields]) of a datagram, or None when it must be dropped."""
    if len(datagram) < 16:
        return None
    if struct.unpack_from(">I", datagram, 0)[0] != murmur2(datagram[4:]):
        return None
    kind = datagram[4]
    count = {1: 3, 2: 2}.get(kind)
    if count is None:
        return None
    fields, at = [], 5
    for _ in range(count):
        if at + 4 > len(datagram):
            return None
        size = struct.unpack_from("<I", datagram, at)[0]
        at += 4
        if size == 0xFFFFFFFF:
            if at + 8 > len(datagram):
                return None
            size = struct.unpack_from("<Q", datagram, at)[0]
            at += 8
        if size > len(datagram) - at:
            return None
        fields.append(datagram[at:at + size])
        at += size
    return kind, fields


def family_of(host):
    return socket.AF_INET6 if ":" in host else socket.AF_INET


def serve(host):
    sock = socket.socket(family_of(host), socket.SOCK_DGRAM)
    sock.bind((host, 0))
    sock.settimeout(60)
    print(sock.getsockname()[1], flush=True)
    while True:
        try:
            datagram, sender = sock.recvfrom(131072)
        except socket.timeout:
            return 1
        parsed = parse(datagram)
        if parsed is None or parsed[0] != 1:
            continue
        request_id, service, data = parsed[1]
        sock.sendto(packet(2, request_id, b"py:" + service + b":" + data), sender)
        if service == b"quit":
            return 0


def ask(sock, server, service, data):
    request_id = os.urandom(16)
    sock.sendto(packet(1, request_id, service, data), server)
    while True:
        datagram, _ = sock.recvfrom(131072)
        parsed = parse(datagram)
        if parsed is None or parsed[0] != 2:
            print("dropped a bad answer datagram", file=sys.stderr)
            continue
        answer_id, answer = parsed[1]
        if answer_id == request_id:
            return answer
        print("answer to another request", file=sys.stderr)


def client(host, port):
    sock = socket.socket(family_of(host), socket.SOCK_DGRAM)
    sock.bind((host, 0))
    sock.settimeout(30)
    server = (host, port)
    largest = (65507 if sock.family == socket.AF_INET else 65527) - 34
    cases = [
        (b"echo", b"hello"),
        (b"", b""),
        (b"bin", bytes(range(256)) * 4),
        (b"e", bytes((i * 7 + 3) & 0xFF for i in range(largest))),
    ]
    failures = 0
    # A request with a damaged checksum must never be answered: the answer to
    # the next request is the first one to arrive.
    damaged = bytearray(packet(1, b"damaged-request!", b"echo", b"x"))
    damaged[-1] ^= 1
    sock.sendto(bytes(damaged), server)
    for service, data in cases:
        answer = ask(sock, server, service, data)
        if answer != service + b"|" + data:
            print("wrong answer for service %r, %d bytes" % (service, len(data)), file=sys.stderr)
            failures += 1
    # A stop datagram from us is not obeyed: the server still answers.
    sock.sendto(packet(3, b"stop packet"), server)
    if ask(sock, server, b"after", b"stop") != b"after|stop":
        print("no answer after a stranger's stop datagram", file=sys.stderr)
        failures += 1
    return 1 if failures else 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "server":
        return serve(sys.argv[2])
    if len(sys.argv) == 4 and sys.argv[1] == "client":
        return client(sys.argv[2], int(sys.argv[3]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
