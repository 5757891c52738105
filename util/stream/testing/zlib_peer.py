#!/usr/bin/python3
"""Independent zlib, gzip and raw deflate peer for the stream tests.

usage: zlib_peer.py compress|decompress WBITS [DICTIONARY_HEX] < input > output

WBITS as zlib takes it: 15 zlib, 31 gzip, -15 raw deflate, 47 zlib or gzip.
Decompression fails (exit 2) when the data does not end where a stream ends.
"""
import sys
import zlib


def main():
    op, wbits = sys.argv[1], int(sys.argv[2])
    extra = {}
    if len(sys.argv) > 3:
        extra["zdict"] = bytes.fromhex(sys.argv[3])
    data = sys.stdin.buffer.read()
    if op == "compress":
        engine = zlib.compressobj(6, zlib.DEFLATED, wbits, **extra)
        out = engine.compress(data) + engine.flush()
    else:
        engine = zlib.decompressobj(wbits, **extra)
        out = engine.decompress(data) + engine.flush()
        if not engine.eof:
            return 2
    sys.stdout.buffer.write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
