"""Writes and reads coded block streams with Python's standard library alone,
for the interop tests. It knows the codecs "null" and "zlib-0" to "zlib-9".

A stream is a sequence of blocks; each block is
  2 bytes  codec id, little-endian
  8 bytes  payload size, little-endian
  payload  the codec's block ("null": the data itself; "zlib-N": the 8-byte
           little-endian decoded length, then a zlib stream of the data)
and a stream ends with one block that encodes no bytes.

usage: coded_stream_peer.py id NAME
       coded_stream_peer.py write NAME BLOCK_SIZE IN OUT
       coded_stream_peer.py read IN OUT
"""
import struct
import sys
import zlib

CODECS = ["null"] + ["zlib-%d" % level for level in range(10)]


def murmur2(data):
    m = 0x5BD1E995
    mask = 0xFFFFFFFF
    h = len(data) & mask
    whole = len(data) // 4 * 4
    for i in range(0, whole, 4):
        k = struct.unpack_from("<I", data, i)[0]
        k = (k * m) & mask
        k ^= k >> 24
        k = (k * m) & mask
        h = (h * m) & mask
        h ^= k
    tail = data[whole:]
    if len(tail) >= 3:
        h ^= tail[2] << 16
    if len(tail) >= 2:
        h ^= tail[1] << 8
    if len(tail) >= 1:
        h ^= tail[0]
        h = (h * m) & mask
    h ^= h >> 13
    h = (h * m) & mask
    h ^= h >> 15
    return h


def codec_id(name):
    h = murmur2(name.encode())
    return (h ^ (h >> 16)) & 0xFFFF


def encode(name, data):
    if name == "null":
        return data
    return struct.pack("<Q", len(data)) + zlib.compress(data, int(name.split("-")[1]))


def decode(name, block):
    if name == "null":
        return block
    if len(block) < 8:
        raise ValueError("block shorter than its length prefix")
    size = struct.unpack_from("<Q", block)[0]
    if size == 0:
        return b""
    data = zlib.decompress(block[8:])
    if len(data) != size:
        raise ValueError("block decodes to %d bytes, prefix says %d" % (len(data), size))
    return data


def write(name, block_size, data):
    out = bytearray()
    pieces = [data[i:i + block_size] for i in range(0, len(data), block_size)] + [b""]
    for piece in pieces:
        block = encode(name, piece)
        out += struct.pack("<HQ", codec_id(name), len(block)) + block
    return bytes(out)


def read(stream):
    by_id = {codec_id(name): name for name in CODECS}
    out = bytearray()
    pos = 0
    while True:
        if len(stream) - pos < 10:
            raise ValueError("stream ends inside a header at %d" % pos)
        ident, size = struct.unpack_from("<HQ", stream, pos)
        pos += 10
        if size == 0:
            break
        block = stream[pos:pos + size]
        if len(block) != size:
            raise ValueError("stream ends inside a block at %d" % pos)
        pos += size
        data = decode(by_id[ident], block)
        if not data:
            break
        out += data
    if pos != len(stream):
        raise ValueError("%d bytes after the end block" % (len(stream) - pos))
    return bytes(out)


def main():
    command = sys.argv[1]
    if command == "id":
        print(codec_id(sys.argv[2]))
        return
    if command == "write":
        name, block_size, source, target = sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
    else:
        name, block_size, source, target = None, 0, sys.argv[2], sys.argv[3]
    with open(source, "rb") as f:
        data = f.read()
    out = write(name, block_size, data) if command == "write" else read(data)
    with open(target, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
