"""Reads codec payloads with Python's own libraries, for the interop tests.

usage: peer.py zlib-inflate IN OUT
       peer.py snappy-raw-decompress IN OUT
       peer.py lz4-block-decompress IN OUT SIZE
"""
import sys


def main():
    kind, source, target = sys.argv[1:4]
    with open(source, "rb") as f:
        data = f.read()
    if kind == "zlib-inflate":
        import zlib
        out = zlib.decompress(data)
    elif kind == "snappy-raw-decompress":
        import snappy
        out = snappy.uncompress(data)
    elif kind == "lz4-block-decompress":
        import lz4.block
        out = lz4.block.decompress(data, uncompressed_size=int(sys.argv[4]))
    else:
        sys.exit("unknown kind " + kind)
    with open(target, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
