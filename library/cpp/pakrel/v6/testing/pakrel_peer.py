#!/usr/bin/env python3
"""An independent Pakrel peer for tests, from the datagram format alone.

  pakrel_peer.py sums (HEX PORT ADDR)...  print the data checksum of HEX and the header
                                      checksum of HEX as a datagram sent to ADDR:PORT
  pakrel_peer.py echo HOST            bind HOST port 0, print the port, then receive
                                      messages and send each one back as a transfer
                                      of its own; a message of "quit" ends it
  pakrel_peer.py payloads GUID URL DATA   print the seven UDP-HTTP payloads (hex, one
                                      a line, types 0 to 6) for a request GUID (hex),
                                      a url and data (hex); ping responses say known 1
  pakrel_peer.py parse HEX...         print the fields of each UDP-HTTP payload
  pakrel_peer.py serve HOST MODE DELAY  bind HOST port 0, print the port, then serve
                                      UDP-HTTP requests: answer each after DELAY
                                      seconds ("ok": "ok:" + data; "long": a length
                                      beyond the bytes; "local": type 5 without a
                                      segment; "forget": never, and pings say unknown),
                                      answer pings, drop cancelled requests; print
                                      "ping K" per ping answered; a url "quit" ends it
  pakrel_peer.py hostile HOST PORT    send malformed UDP-HTTP payloads as transfers to
                                      HOST:PORT, then a request with url "done"
"""
import ipaddress
import os
import random
import select
import socket
import struct
import sys
import time

STANDARD = 1350


def word_sum(data):
    pad = (-len(data)) % 4
    data = data + b"\0" * pad
    return sum(struct.unpack("<%dI" % (len(data) // 4), data))


def fold(x):
    y = (x >> 32) + (x & 0xFFFFFFFF)
    return ((y >> 32) + (y & 0xFFFFFFFF)) & 0xFFFFFFFF


def data_checksum(data):
    return ~fold(word_sum(data)) & 0xFFFFFFFF


def address_term(addr16):
    w2, w3 = struct.unpack("<II", addr16[8:16])
    if addr16[:8] == b"\0" * 8 and w2 == 0xFFFF0000:
        return w3
    return (w2 + w3) & 0xFFFFFFFF


def mapped16(host):
    ip = ipaddress.ip_address(host)
    if ip.version == 4:
        return b"\0" * 10 + b"\xff\xff" + ip.packed
    return ip.packed


def header_checksum(datagram, host, port):
    s = fold(word_sum(datagram[4:]))
    port_term = struct.unpack("<H", struct.pack(">H", port))[0]
    return (~s + port_term + address_term(mapped16(host))) & 0xFFFFFFFF


def seal(body, host, port):
    """body is the datagram from byte 4 on."""
    datagram = b"\0\0\0\0" + body
    return struct.pack("<I", header_checksum(datagram, host, port)) + body


class Peer:
    def __init__(self, host):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        if family == socket.AF_INET6:
            self.sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        self.sock.bind((host, 0))
        self.host = host
        self.port = self.sock.getsockname()[1]
        self.incoming = {}   # (addr, id) -> state
        self.completed = {}  # (addr, id) -> message id
        self.next_id = random.randint(1, 1 << 28)

    def send(self, body, addr):
        self.sock.sendto(seal(body, addr[0], addr[1]), addr)

    def verify(self, datagram):
        if len(datagram) < 4:
            return False
        stored = struct.unpack("<I", datagram[:4])[0]
        return stored == header_checksum(datagram, self.host, self.port)

    def recv(self, timeout):
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready:
            return None, None
        datagram, addr = self.sock.recvfrom(9000)
        if not self.verify(datagram) or len(datagram) < 9:
            return None, None
        return datagram, addr[:2]

    # Receiving side: returns (addr, message) once a message is whole.
    def on_data(self, d, addr):
        tid, ptype = struct.unpack("<Ib", d[4:9])
        attempt, index = struct.unpack("<Ii", d[9:17])
        key = (addr, tid)
        psize = 8800 if ptype == 0 else STANDARD
        if key in self.completed:
            if index != 0 or d[17:33] == self.completed[key]:
                self.send(struct.pack("<IB", tid, 2) + self.completed[key] + struct.pack("<i", index), addr)
                return None
            del self.completed[key]
        st = self.incoming.setdefault(key, {"attempt": attempt, "parts": {}, "last": None, "acks": []})
        offset = 17
        if index == 0:
            st["msgid"] = d[17:33]
            st["sum"] = struct.unpack("<I", d[33:37])[0]
            offset = 37
        if attempt != st["attempt"]:
            self.send(struct.pack("<IBI", tid, 3, st["attempt"]), addr)
            return None
        body = d[offset:]
        st["parts"][index] = body
        if len(body) != psize:
            st["last"] = index
        last = st["last"]
        if last is not None and all(i in st["parts"] for i in range(last + 1)):
            message = b"".join(st["parts"][i] for i in range(last + 1))
            if data_checksum(message) == st.get("sum"):
                self.last_msgid = st["msgid"]
                self.completed[key] = st["msgid"]
                del self.incoming[key]
                self.send(struct.pack("<IB", tid, 2) + st["msgid"] + struct.pack("<i", index), addr)
                return addr, message
            st["attempt"] += 1
            st["parts"] = {}
            st["last"] = None
            st["acks"] = []
            self.send(struct.pack("<IBI", tid, 3, st["attempt"]), addr)
            return None
        st["acks"].append(index)
        return None

    def send_acks(self):
        for (addr, tid), st in self.incoming.items():
            if st["acks"]:
                entries = b"".join(struct.pack("<iI", i, 0) for i in sorted(set(st["acks"]))[:160])
                self.send(struct.pack("<IBI", tid, 1, st["attempt"]) + entries, addr)
                st["acks"] = []

    def handle(self, d, addr, out):
        ptype = struct.unpack("<b", d[8:9])[0]
        if ptype == 5 and len(d) >= 13:
            reply_port = struct.unpack(">H", d[9:11])[0]
            self.send(struct.pack("<IB", 0, 6), (addr[0], reply_port))
        elif ptype in (0, 4) and len(d) >= 17:
            got = self.on_data(d, addr)
            if got:
                out.append(got)
        elif ptype in (1, 2, 3) and self.outgoing and struct.unpack("<I", d[4:8])[0] == self.outgoing["id"]:
            self.on_reply(ptype, d)

    # Sending side: standard packets, resent until acked, ended by Complete.
    outgoing = None

    def on_reply(self, ptype, d):
        o = self.outgoing
        if ptype == 1 and struct.unpack("<I", d[9:13])[0] == o["attempt"]:
            for j in range((len(d) - 13) // 8):
                x, m = struct.unpack("<iI", d[13 + 8 * j:21 + 8 * j])
                o["acked"].add(x)
                for k in range(32):
                    if m & (1 << k):
                        o["acked"].add(x - 1 - k)
        elif ptype == 2:
            o["done"] = True
        elif ptype == 3:
            o["attempt"] = struct.unpack("<I", d[9:13])[0]
            o["acked"] = set()
            o["sent"] = {}

    def transfer(self, addr, message, out, msgid=None):
        self.next_id += 1
        tid = self.next_id
        msgid = msgid or os.urandom(16)
        count = len(message) // STANDARD + 1
        self.outgoing = o = {"id": tid, "attempt": 0, "acked": set(), "sent": {}, "done": False}
        deadline = time.monotonic() + 60
        while not o["done"] and time.monotonic() < deadline:
            now = time.monotonic()
            budget = 64
            for i in range(count):
                if budget == 0:
                    break
                if i in o["acked"] or now - o["sent"].get(i, -1) < 0.2:
                    continue
                head = struct.pack("<IBIi", tid, 4, o["attempt"], i)
                if i == 0:
                    head += msgid + struct.pack("<I", data_checksum(message))
                self.send(head + message[i * STANDARD:(i + 1) * STANDARD], addr)
                o["sent"][i] = now
                budget -= 1
            self.pump(out, 0.01)
        self.outgoing = None
        return o["done"]

    def pump(self, out, wait):
        # Everything that has arrived within `wait` seconds, then the acks it asks for.
        d, addr = self.recv(wait)
        while d:
            self.handle(d, addr, out)
            d, addr = self.recv(0)
        self.send_acks()

    def echo(self):
        queue = []
        while True:
            self.pump(queue, 0.05)
            while queue:
                addr, message = queue.pop(0)
                if message == b"quit":
                    return 0
                if not self.transfer(addr, message, queue):
                    return 1


# UDP-HTTP payloads: a type byte, then i32 little-endian lengths and 16-byte GUIDs.
def p_request(url, data):
    return struct.pack("<Bi", 0, len(url)) + url + struct.pack("<i", len(data)) + data


def p_local_request(url):
    return struct.pack("<Bi", 4, len(url)) + url


def p_ping(guid):
    return b"\x01" + guid


def p_ping_response(guid, known):
    return b"\x02" + guid + bytes([1 if known else 0])


def p_response(guid, data):
    return b"\x03" + guid + struct.pack("<i", len(data)) + data


def p_local_response(guid):
    return b"\x05" + guid


def p_cancel(guid):
    return b"\x06" + guid


def parse_payload(p):
    """The fields as text; None where the payload is too short or a length too large."""
    if not p:
        return "empty"
    t = p[0]
    if t in (0, 4):
        if len(p) < 5:
            return "type=%d short" % t
        n = struct.unpack("<i", p[1:5])[0]
        if n < 0 or 5 + n > len(p):
            return "type=%d bad-url" % t
        url = p[5:5 + n]
        if t == 4:
            return "type=4 url=%s" % url.hex()
        rest = p[5 + n:]
        if len(rest) < 4:
            return "type=0 short"
        m = struct.unpack("<i", rest[:4])[0]
        if m < 0 or 4 + m > len(rest):
            return "type=0 bad-data"
        return "type=0 url=%s data=%s" % (url.hex(), rest[4:4 + m].hex())
    if len(p) < 17:
        return "type=%d short" % t
    g = p[1:17].hex()
    if t == 2:
        return "type=2 guid=%s known=%d" % (g, p[17]) if len(p) >= 18 else "type=2 short"
    if t == 3:
        if len(p) < 21:
            return "type=3 short"
        m = struct.unpack("<i", p[17:21])[0]
        if m < 0 or 21 + m > len(p):
            return "type=3 bad-data"
        return "type=3 guid=%s data=%s" % (g, p[21:21 + m].hex())
    return "type=%d guid=%s" % (t, g)


class Tagged(list):
    """Whole messages with the message id each arrived under."""

    def __init__(self, peer):
        super().__init__()
        self.peer = peer

    def append(self, item):
        super().append((item[0], item[1], self.peer.last_msgid))


def serve(peer, mode, delay):
    held = {}
    queue = Tagged(peer)
    while True:
        peer.pump(queue, 0.05)
        while queue:
            addr, message, msgid = queue.pop(0)
            t = message[0] if message else 0
            if t == 0:
                n = struct.unpack("<i", message[1:5])[0]
                url, rest = message[5:5 + n], message[5 + n:]
                if url == b"quit":
                    return 0
                if mode != "forget":
                    held[msgid] = (addr, time.monotonic() + delay, rest[4:])
            elif t == 1:
                g = message[1:17]
                print("ping %d" % (g in held), flush=True)
                peer.transfer(addr, p_ping_response(g, g in held), queue)
            elif t == 6:
                held.pop(message[1:17], None)
        now = time.monotonic()
        for g, (addr, due, data) in list(held.items()):
            if due <= now:
                del held[g]
                if mode == "long":
                    reply = b"\x03" + g + struct.pack("<i", 1000) + b"short"
                elif mode == "local":
                    reply = p_local_response(g)
                else:
                    reply = p_response(g, b"ok:" + data)
                peer.transfer(addr, reply, queue)


def hostile(peer, host, port):
    out = []
    guid = os.urandom(16)
    payloads = [
        struct.pack("<Bi", 0, 1) + b"/" + struct.pack("<i", 100) + b"0123456789",  # data beyond the payload
        struct.pack("<Bi", 0, 0x7FFFFFFF),  # url length of 2 GiB
        struct.pack("<Bi", 0, -1),  # negative url length
        struct.pack("<Bi", 0, 1) + b"/" + struct.pack("<i", -2),  # negative data length
        b"",  # nothing at all
        p_local_request(b"/seg"),  # a segment that never came
        b"\x05" + guid,  # a local response nobody asked for
        b"\x09" + guid,  # an unknown type
        p_cancel(guid), p_ping(guid), p_ping_response(guid, False), p_response(guid, b"x"),  # unknown GUIDs
    ] + [p_cancel(os.urandom(16)) for _ in range(200)]  # a flood of cancels
    for p in payloads:
        if not peer.transfer((host, port), p, out):
            return 1
    return 0 if peer.transfer((host, port), p_request(b"done", b""), out) else 1


def main():
    if sys.argv[1] == "serve":
        peer = Peer(sys.argv[2])
        peer.last_msgid = None
        print(peer.port, flush=True)
        return serve(peer, sys.argv[3], float(sys.argv[4]))
    if sys.argv[1] == "hostile":
        peer = Peer(sys.argv[2])
        peer.last_msgid = None
        return hostile(peer, sys.argv[2], int(sys.argv[3]))
    if sys.argv[1] == "payloads":
        guid, url, data = bytes.fromhex(sys.argv[2]), sys.argv[3].encode(), bytes.fromhex(sys.argv[4])
        for p in (p_request(url, data), p_ping(guid), p_ping_response(guid, True), p_response(guid, data),
                  p_local_request(url), p_local_response(guid), p_cancel(guid)):
            print(p.hex())
        return 0
    if sys.argv[1] == "parse":
        for h in sys.argv[2:]:
            print(parse_payload(bytes.fromhex(h)))
        return 0
    if sys.argv[1] == "sums":
        args = sys.argv[2:]
        for i in range(0, len(args), 3):
            data = bytes.fromhex(args[i])
            print("%08x %08x" % (data_checksum(data), header_checksum(data, args[i + 2], int(args[i + 1]))))
        return 0
    peer = Peer(sys.argv[2])
    print(peer.port, flush=True)
    return peer.echo()


if __name__ == "__main__":
    sys.exit(main())
