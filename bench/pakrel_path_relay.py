#!/usr/bin/env python3
"""A network path between Pakrel clients and one server on loopback, for
bench/pakrel_path_bench.cpp (which starts it; it can also run by hand).

Usage: pakrel_path_relay.py SERVER_PORT [--epoch T] [--seed N] [--path SETTINGS]
           [--at T SETTINGS]... [--forge-client SECONDS] [--forge-server SECONDS] [--bin SECONDS]

Clients send to the port printed on the first line; each client address gets
a socket of its own toward the server, so the server sees one peer per client
and its answers go back to the right client port. SETTINGS is a comma list of
KEY=VALUE for both directions, or c2s.KEY / s2c.KEY for one: delay (one-way
ms), loss (fraction), size (longest datagram carried, 0 for any), rate
(bytes/s of datagram payload, 0 for unlimited) and buffer (bytes queued at
that rate; what does not fit is dropped). --at T applies SETTINGS at T seconds
after the epoch (CLOCK_MONOTONIC seconds; default: the start). The forgers
send a 9-byte ProbeReply every SECONDS to each client in the server's name,
or to the server in each client's name.
When standard input closes the relay prints its counts and ends. "client"
is what clients sent, "server" what the server sent, as the relay took it
(before the path's drops):
  relay datagrams c2s|s2c TYPE N bytes B   by packet type
  relay dropped c2s|s2c size N loss N queue N   what the path dropped, and why
  relay fallbacks / raises    turns of a side's packet size to standard / to
      jumbo, read from its data packets: a new transfer, or one laid out again,
      in the other size than that side's last one
  relay fallbacks-within-transfer   transfers that began jumbo, went on standard
  relay fallback-times SIDE T...    when (seconds after the epoch; first 20)
  relay standard-after-jumbo   standard data packets sent after a first jumbo one
  relay probes8900 / probes-other / probereplies   Probes by size; ProbeReplies
  relay forged client N server M   forged ProbeReplies sent
  relay data-per-second SIDE R     data datagrams a second, first to last
  relay client-ports N    client addresses seen
  relay lateness-ms       how long after its time (kernel arrival, queue, delay)
      each datagram left: the relay's own precision
  bin B CJ CS SJ SS       10-s timeline: jumbo and standard data, client, server
"""

import argparse
import heapq
import os
import random
import select
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "library", "cpp", "pakrel", "v6",
                                "testing"))
from pakrel_peer import header_checksum  # noqa: E402

HOST = "127.0.0.1"
HEADER = 9
PROBE, PROBE_REPLY = 5, 6
JUMBO_TYPES, STANDARD_TYPES = (0, 7), (4, 8)
TYPE_NAMES = {0: "jumbo", 1: "ack", 2: "complete", 3: "restart", 4: "standard", 5: "probe", 6: "probereply",
              7: "shmjumbo", 8: "shmstandard", 9: "abort", 10: "shmfailed"}
SIDES = {"c2s": "client", "s2c": "server"}
BATCH = 64  # datagrams read from one socket before the queue gets a turn
SO_RCVBUFFORCE, SO_SNDBUFFORCE = 33, 32  # past rmem_max and wmem_max, for root
SO_TIMESTAMPNS = 35  # the kernel's arrival time of each datagram (CLOCK_REALTIME), also its cmsg type


def port_term(port):
    return struct.unpack("<H", struct.pack(">H", port))[0]


def retarget(datagram, from_port, to_port):
    """The datagram with its checksum moved from one loopback port to another.

    The checksum adds the destination's port and address terms to a sum of
    the other bytes, so moving it costs two additions, not a pass over 8800
    bytes."""
    if len(datagram) < 4:
        return datagram  # an empty liveness probe: nothing to bind
    old = struct.unpack_from("<I", datagram)[0]
    new = (old - port_term(from_port) + port_term(to_port)) & 0xFFFFFFFF
    return struct.pack("<I", new) + datagram[4:]


def parse_settings(text):
    """[(directions, key, value)] of a SETTINGS text; ValueError for a bad one."""
    settings = []
    for item in filter(None, text.split(",")):
        key, equals, value = item.partition("=")
        direction, _, name = key.rpartition(".")
        if not equals or direction not in ("", "c2s", "s2c") or name not in ("delay", "loss", "size", "rate", "buffer"):
            raise ValueError("bad path setting " + item)
        settings.append(((direction, ) if direction else ("c2s", "s2c"), name, float(value)))
    return settings


class Path:
    """One direction: size limit, random loss, a rate-limited FIFO, a delay."""

    def __init__(self, rng):
        self.rng = rng
        self.delay = self.loss = self.rate = 0.0
        self.size = 0
        self.buffer = 1 << 20
        self.busy_until = 0.0  # when the rate-limited link has sent what it holds
        self.last_release = 0.0
        self.drops = {"size": 0, "loss": 0, "queue": 0}

    def set(self, key, value):
        setattr(self, key, int(value) if key == "size" else value)

    def admit(self, length, now):
        """When a datagram of `length` bytes arriving at `now` leaves the path; None when dropped."""
        if self.size and length > self.size:
            self.drops["size"] += 1
            return None
        if self.loss and self.rng.random() < self.loss:
            self.drops["loss"] += 1
            return None
        start = now
        if self.rate > 0:
            backlog = max(0.0, self.busy_until - now) * self.rate
            if backlog + length > self.buffer:
                self.drops["queue"] += 1
                return None
            self.busy_until = max(now, self.busy_until) + length / self.rate
            start = self.busy_until
        # A path keeps its order even when its delay shrinks.
        self.last_release = max(start + self.delay / 1000.0, self.last_release)
        return self.last_release


class Side:
    """What one sender (the client, or the server toward one client) put on the path."""

    def __init__(self):
        self.layout = None  # the size class of its last new or re-laid transfer
        self.transfers = {}  # transfer id -> size class of its data packets so far
        self.had_jumbo = False


class Counts:
    """Per direction: datagrams and bytes by type, size classes, fall-backs, timeline."""

    def __init__(self, epoch, bin_seconds):
        self.epoch, self.bin_seconds = epoch, bin_seconds
        self.types = {}  # type -> [datagrams, bytes]
        self.probes = {}  # probe length -> count
        self.sides = {}  # the other end's address -> Side
        self.standard_after_jumbo = 0
        self.fallbacks, self.within, self.raises = [], 0, 0
        self.bins = {}  # bin -> [jumbo, standard]
        self.first = self.last = None  # times of the first and last data datagram

    def add(self, datagram, peer, now):
        kind = datagram[8]
        entry = self.types.setdefault(kind, [0, 0])
        entry[0] += 1
        entry[1] += len(datagram)
        if kind == PROBE:
            self.probes[len(datagram)] = self.probes.get(len(datagram), 0) + 1
        jumbo = kind in JUMBO_TYPES
        if not jumbo and kind not in STANDARD_TYPES:
            return
        t = now - self.epoch
        self.first = t if self.first is None else self.first
        self.last = t
        self.bins.setdefault(int(t // self.bin_seconds), [0, 0])[0 if jumbo else 1] += 1
        side = self.sides.setdefault(peer, Side())
        if side.had_jumbo and not jumbo:
            self.standard_after_jumbo += 1
        side.had_jumbo = side.had_jumbo or jumbo
        transfer = struct.unpack_from("<I", datagram, 4)[0]
        before = side.transfers.get(transfer)
        if before == jumbo:
            return  # more of the same transfer: its retransmissions say nothing new
        side.transfers[transfer] = jumbo
        if before is True:
            self.within += 1  # a transfer re-laid in standard packets
        if side.layout is True and not jumbo:
            self.fallbacks.append(t)
        elif side.layout is False and jumbo:
            self.raises += 1
        side.layout = jumbo


class Relay:
    def __init__(self, server_port, epoch, seed, bin_seconds, forge_client, forge_server):
        self.server = (HOST, server_port)
        self.front = self.socket()
        self.backs = {}  # client address -> its socket toward the server
        self.clients = {}  # such a socket -> its client address
        rng = random.Random(seed)
        self.paths = {"c2s": Path(rng), "s2c": Path(rng)}
        self.counts = {d: Counts(epoch, bin_seconds) for d in self.paths}
        self.epoch = epoch
        self.held = []  # heap of (release, order, socket, bytes, destination)
        self.order = 0
        self.changes = []  # (time, settings), in time order
        self.forge = {"client": forge_client, "server": forge_server}
        self.forge_due = {k: epoch + v for k, v in self.forge.items() if v > 0}
        self.forged = {"client": 0, "server": 0}
        self.short = 0  # datagrams too short for a header, not passed on
        self.lateness = []  # seconds each datagram left after its time: the relay's own precision

    @staticmethod
    def socket():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((HOST, 0))
        s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        for option, forced in ((socket.SO_RCVBUF, SO_RCVBUFFORCE), (socket.SO_SNDBUF, SO_SNDBUFFORCE)):
            try:
                s.setsockopt(socket.SOL_SOCKET, forced, 8 << 20)
            except OSError:
                s.setsockopt(socket.SOL_SOCKET, option, 8 << 20)
        s.setblocking(False)
        return s

    def apply(self, settings):
        for directions, key, value in settings:
            for d in directions:
                self.paths[d].set(key, value)

    def back_for(self, client):
        s = self.backs.get(client)
        if s is None:
            s = self.backs[client] = self.socket()
            self.clients[s] = client
        return s

    def forward(self, source):
        # A datagram's time is when the kernel took it, so that a relay slow to read delays nothing
        # more and its lateness counts.
        realtime = time.time() - time.monotonic()
        for _ in range(BATCH):
            try:
                datagram, ancillary, _, sender = source.recvmsg(65536, socket.CMSG_SPACE(16))
            except (BlockingIOError, ConnectionRefusedError):
                return
            now = time.monotonic()
            for level, kind, data in ancillary:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(data) >= 16:
                    seconds, nanoseconds = struct.unpack_from("qq", data)
                    now = seconds + nanoseconds * 1e-9 - realtime
            if len(datagram) < HEADER:
                # A host's port-unreachable tester sends empty datagrams from a socket of its own; the
                # answer of a closed port (ICMP) would not come back through a relay either.
                self.short += 1
                continue
            if source is self.front:
                direction, out, client, destination = "c2s", self.back_for(sender), sender, self.server
            else:
                direction, out, client, destination = "s2c", self.front, self.clients[source], self.clients[source]
            self.counts[direction].add(datagram, client, now)
            release = self.paths[direction].admit(len(datagram), now)
            if release is None:
                continue
            own = out.getsockname()[1]
            if len(datagram) >= HEADER + 2 and datagram[8] == PROBE:
                # A Probe names the port its reply goes to: ours, so the reply comes back through here.
                data = bytearray(datagram)
                struct.pack_into("!H", data, 9, own)
                struct.pack_into("<I", data, 0, header_checksum(bytes(data), HOST, destination[1]))
                datagram = bytes(data)
            else:
                datagram = retarget(datagram, source.getsockname()[1], destination[1])
            self.order += 1
            heapq.heappush(self.held, (release, self.order, out, datagram, destination))

    @staticmethod
    def send(out, data, destination):
        try:
            out.sendto(data, destination)
        except OSError:
            pass  # a full buffer or a host gone: lost like any other datagram

    def forge_replies(self, now):
        for target, due in list(self.forge_due.items()):
            if now < due:
                continue
            self.forge_due[target] = due + self.forge[target]
            body = struct.pack("<IB", 0, PROBE_REPLY)
            pairs = ([(self.front, c) for c in self.backs] if target == "client" else
                     [(s, self.server) for s in self.backs.values()])
            for out, destination in pairs:
                self.send(out, struct.pack("<I", header_checksum(b"\0" * 4 + body, *destination)) + body, destination)
                self.forged[target] += 1

    def run(self, changes):
        self.changes = sorted(changes, key=lambda change: change[0])
        while True:
            now = time.monotonic()
            while self.changes and self.epoch + self.changes[0][0] <= now:
                self.apply(self.changes.pop(0)[1])
            while self.held and self.held[0][0] <= now:
                release, _, out, data, destination = heapq.heappop(self.held)
                self.send(out, data, destination)
                self.lateness.append(time.monotonic() - release)
            self.forge_replies(now)
            wake = [self.held[0][0]] if self.held else []
            wake += list(self.forge_due.values()) + [self.epoch + c[0] for c in self.changes[:1]]
            timeout = max(0.0, min(wake) - time.monotonic()) if wake else 1.0
            inputs = [self.front, sys.stdin] + list(self.clients)
            ready, _, _ = select.select(inputs, [], [], min(timeout, 1.0))
            if sys.stdin in ready and not sys.stdin.buffer.read1(4096):
                return
            for s in ready:
                if s is not sys.stdin:
                    self.forward(s)

    def report(self, out):
        out.write("relay client-ports %d\n" % len(self.backs))
        out.write("relay forged client %d server %d\n" % (self.forged["client"], self.forged["server"]))
        out.write("relay short-datagrams-dropped %d\n" % self.short)
        late = sorted(self.lateness) or [0]
        out.write("relay lateness-ms median %.2f p99 %.2f max %.2f\n" %
                  tuple(1000 * late[min(len(late) - 1, int(q * len(late)))] for q in (0.5, 0.99, 1)))
        c, s = self.counts["c2s"], self.counts["s2c"]
        figures = (("fallbacks", lambda k: len(k.fallbacks)), ("fallbacks-within-transfer", lambda k: k.within),
                   ("raises", lambda k: k.raises), ("standard-after-jumbo", lambda k: k.standard_after_jumbo),
                   ("probes8900", lambda k: k.probes.get(8900, 0)),
                   ("probes-other", lambda k: sum(k.probes.values()) - k.probes.get(8900, 0)),
                   ("probereplies", lambda k: k.types.get(PROBE_REPLY, [0])[0]))
        for name, figure in figures:
            out.write("relay %s client %d server %d\n" % (name, figure(c), figure(s)))
        for direction, k in self.counts.items():
            times = " ".join("%.1f" % t for t in k.fallbacks[:20])
            out.write("relay fallback-times %s %s\n" % (SIDES[direction], times or "-"))
            data = sum(v[0] for t, v in k.types.items() if t in JUMBO_TYPES + STANDARD_TYPES)
            span = (k.last - k.first) if k.first is not None and k.last > k.first else 0
            out.write("relay data-per-second %s %.1f (%d data datagrams from %.3f s to %.3f s)\n" %
                      (SIDES[direction], data / span if span else 0, data, k.first or 0, k.last or 0))
            for kind in sorted(k.types):
                n, b = k.types[kind]
                out.write("relay datagrams %s %s %d bytes %d\n" % (direction, TYPE_NAMES.get(kind, kind), n, b))
            drops = self.paths[direction].drops
            out.write("relay dropped %s size %d loss %d queue %d\n" %
                      (direction, drops["size"], drops["loss"], drops["queue"]))
        for b in sorted(set(c.bins) | set(s.bins)):
            out.write("bin %d %d %d %d %d\n" % ((b, ) + tuple(c.bins.get(b, [0, 0])) + tuple(s.bins.get(b, [0, 0]))))
        out.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("server_port", type=int)
    parser.add_argument("--epoch", type=float, default=None)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--path", default="")
    parser.add_argument("--at", nargs=2, action="append", default=[], metavar=("T", "SETTINGS"))
    parser.add_argument("--forge-client", type=float, default=0)
    parser.add_argument("--forge-server", type=float, default=0)
    parser.add_argument("--bin", type=float, default=10)
    args = parser.parse_args()
    epoch = time.monotonic() if args.epoch is None else args.epoch
    relay = Relay(args.server_port, epoch, args.seed, args.bin, args.forge_client, args.forge_server)
    try:
        relay.apply(parse_settings(args.path))
        changes = [(float(t), parse_settings(settings)) for t, settings in args.at]
    except ValueError as error:
        parser.error(str(error))
    print(relay.front.getsockname()[1], flush=True)
    relay.run(changes)
    relay.report(sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
