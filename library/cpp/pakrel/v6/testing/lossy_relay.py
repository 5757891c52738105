#!/usr/bin/env python3
"""A lossy relay between two Pakrel hosts on loopback, for tests.

Usage: lossy_relay.py FAMILY PORT_A PORT_B SEED DROP DUPLICATE REORDER CORRUPT

FAMILY is 4 (127.0.0.1) or 6 (::1); PORT_A and PORT_B are the hosts' ports.
The relay binds two sockets on port 0 and prints their ports on one line:
"FOR_A FOR_B". Host A sends to FOR_B to reach B, host B to FOR_A to reach A.
What arrives on FOR_B leaves from FOR_A to B and the other way round, so each
host sees the other at the relay port it sends to.

Each datagram, drawn from a seeded generator, may be dropped, sent twice,
held back a few milliseconds (so that later ones overtake it) or have one
byte flipped. Packet-size probes and their replies are never dropped: a host
whose probes all go unanswered sends the same message in six and a half times
the packets. The header checksum binds a datagram to the port and address it
is sent to, so the relay computes it anew for the host it forwards to. A flip
in the data bytes of a data packet comes before that (the datagram passes the
header check and the message checksum must catch it), once in each direction:
the sender then starts its message over, which a transfer can afford once
within what it may send. Any other flip comes after (the header check must
drop it).
The relay runs until its standard input closes.
"""

import heapq
import random
import select
import socket
import struct
import sys
import time

from pakrel_peer import header_checksum

HEADER = 9
DATA_TYPES = (0, 4, 7, 8)
PROBE = 5
PROBE_REPLY = 6


def data_offset(datagram):
    """Where the data bytes of a data packet start, or None for other types."""
    kind = datagram[8]
    if kind not in DATA_TYPES or len(datagram) < 17:
        return None
    index = struct.unpack_from("<i", datagram, 13)[0]
    if index != 0:
        return 17
    return 57 if kind in (7, 8) else 37


def is_probe(datagram):
    """A packet-size probe or its reply."""
    return len(datagram) > HEADER and datagram[8] in (PROBE, PROBE_REPLY)


class Relay:
    def __init__(self, family, port_a, port_b, seed, drop, duplicate, reorder, corrupt):
        self.family = family
        host = "127.0.0.1" if family == 4 else "::1"
        self.host = host
        kind = socket.AF_INET if family == 4 else socket.AF_INET6
        self.for_a = socket.socket(kind, socket.SOCK_DGRAM)
        self.for_b = socket.socket(kind, socket.SOCK_DGRAM)
        for s in (self.for_a, self.for_b):
            s.bind((host, 0))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 8 << 20)
            s.setblocking(False)
        # What arrives on one socket leaves from the other, to this host.
        self.route = {
            self.for_b: (self.for_a, (host, port_b), port_b),
            self.for_a: (self.for_b, (host, port_a), port_a),
        }
        self.random = random.Random(seed)
        self.drop, self.duplicate, self.reorder, self.corrupt = drop, duplicate, reorder, corrupt
        self.held = []  # heap of (release time, order, socket, bytes, destination)
        self.order = 0
        self.data_flips = {port_a: 0, port_b: 0}  # passed to each host so far

    def ports(self):
        return self.for_a.getsockname()[1], self.for_b.getsockname()[1]

    def prepare(self, datagram, out, port):
        """The datagram as it leaves `out` for `port`, perhaps with a flipped byte."""
        data = bytearray(datagram)
        if len(data) < HEADER:
            return bytes(data)  # an empty liveness probe or noise: passed on as it is
        if data[8] == PROBE and len(data) >= 11:
            # A probe names the port its reply goes to: the relay's, so the reply comes back through here.
            struct.pack_into("!H", data, 9, out.getsockname()[1])
        flip = None
        if self.random.random() < self.corrupt:
            flip = self.random.randrange(4, len(data))
            start = data_offset(data)
            if start is not None and flip >= start and self.data_flips[port] == 0:
                data[flip] ^= 1 << self.random.randrange(8)
                self.data_flips[port] += 1
                flip = None
        struct.pack_into("<I", data, 0, header_checksum(bytes(data), self.host, port))
        if flip is not None:
            data[flip] ^= 1 << self.random.randrange(8)
        return bytes(data)

    def send(self, out, data, destination):
        try:
            out.sendto(data, destination)
        except (BlockingIOError, ConnectionRefusedError, OSError):
            pass  # a full buffer or a host gone: the datagram is lost like any other

    def forward(self, source):
        while True:
            try:
                datagram = source.recv(65536)
            except (BlockingIOError, ConnectionRefusedError):
                return
            if self.random.random() < self.drop and not is_probe(datagram):
                continue
            out, destination, port = self.route[source]
            copies = 2 if self.random.random() < self.duplicate else 1
            for _ in range(copies):
                data = self.prepare(datagram, out, port)
                if self.random.random() < self.reorder:
                    self.order += 1
                    release = time.monotonic() + self.random.uniform(0.001, 0.01)
                    heapq.heappush(self.held, (release, self.order, out, data, destination))
                else:
                    self.send(out, data, destination)

    def release(self):
        now = time.monotonic()
        while self.held and self.held[0][0] <= now:
            _, _, out, data, destination = heapq.heappop(self.held)
            self.send(out, data, destination)

    def run(self):
        inputs = [self.for_a, self.for_b, sys.stdin]
        while True:
            timeout = max(0.0, self.held[0][0] - time.monotonic()) if self.held else 1.0
            ready, _, _ = select.select(inputs, [], [], timeout)
            if sys.stdin in ready and not sys.stdin.buffer.read1(4096):
                return
            for s in (self.for_a, self.for_b):
                if s in ready:
                    self.forward(s)
            self.release()


def main():
    if len(sys.argv) != 9:
        sys.stderr.write(__doc__)
        return 2
    family, port_a, port_b, seed = (int(x) for x in sys.argv[1:5])
    drop, duplicate, reorder, corrupt = (float(x) for x in sys.argv[5:9])
    if family not in (4, 6):
        sys.stderr.write("family must be 4 or 6\n")
        return 2
    relay = Relay(family, port_a, port_b, seed, drop, duplicate, reorder, corrupt)
    print("%d %d" % relay.ports(), flush=True)
    relay.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
