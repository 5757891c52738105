#!/usr/bin/python3
"""An HTTP client that reads its replies late, slowly or never, or leaves
while its request is being answered.

Usage: lagging_client.py [--tls CAFILE] PORT REQUEST_FILE MODE [RATE SECONDS]
Connects to 127.0.0.1:PORT with a 16 KiB receive buffer (over TLS with
--tls, checking the server's certificate for "localhost" against CAFILE),
sends the bytes of REQUEST_FILE, then by MODE:
  stop      prints "port N" (its own port) and never reads; when its
            standard input closes prints "held N", the bytes waiting in its
            socket (a reset keeps them), and ends
  steady    reads at 2.5 MB/s, in the small steps its buffer allows, until
            the server closes the connection, then prints "body N of M": the
            bytes after the first head and that head's Content-Length
  reset     prints "sent", waits for a line on standard input, then closes
            the connection with a reset (RST)
  half      prints "sent", waits for a line on standard input, ends its
            sending side (the TCP connection, not TLS), then reads until the
            server closes and prints "reply " and the first line it got
"""
import fcntl
import socket
import ssl
import struct
import sys
import termios
import time


def read_paced(conn, rate, seconds, step):
    """What arrives until the connection ends, read at `rate` bytes a second
    for `seconds` from the first byte, `step` bytes a call, then at once."""
    got = bytearray()
    start = None
    while True:
        paced = start is not None and time.monotonic() - start < seconds
        try:
            chunk = conn.recv(step if paced or start is None else 65536)
        except (ssl.SSLError, OSError):
            break  # cut: what came is the answer
        if not chunk:
            break
        if start is None:
            start = time.monotonic()
        got += chunk
        ahead = len(got) / rate - (time.monotonic() - start)
        if ahead > 0 and time.monotonic() - start < seconds:
            time.sleep(min(ahead, seconds - (time.monotonic() - start)))
    return bytes(got)


def main():
    args = sys.argv[1:]
    context = None
    if args[0] == "--tls":
        context = ssl.create_default_context(cafile=args[1])
        args = args[2:]
    port, request_file, mode = int(args[0]), args[1], args[2]
    with open(request_file, "rb") as f:
        request = f.read()
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # Set before connecting: the window the server sees stays small.
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    raw.settimeout(30)
    raw.connect(("127.0.0.1", port))
    conn = context.wrap_socket(raw, server_hostname="localhost") if context else raw
    conn.sendall(request)

    if mode == "stop":
        print("port %d" % conn.getsockname()[1], flush=True)
        sys.stdin.read()
        held = fcntl.ioctl(conn.fileno(), termios.FIONREAD, b"\0" * 4)
        print("held %d" % struct.unpack("i", held)[0], flush=True)
        return
    if mode in ("steady", "trickle"):
        if mode == "steady":
            paced = read_paced(conn, 2.5e6, float("inf"), 65536)
        else:
            paced = read_paced(conn, float(args[3]), float(args[4]), 4096)
        head, _, body = paced.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        print("body %d of %d" % (len(body), length), flush=True)
        return
    print("sent", flush=True)
    sys.stdin.readline()
    if mode == "reset":
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()
        return
    # The plain socket's shutdown: TLS goes on reading.
    socket.socket.shutdown(conn, socket.SHUT_WR)
    got = b""
    try:
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            got += chunk
    except (ssl.SSLError, OSError):
        pass
    print("reply " + got.split(b"\r\n", 1)[0].decode("latin-1"), flush=True)


if __name__ == "__main__":
    main()
