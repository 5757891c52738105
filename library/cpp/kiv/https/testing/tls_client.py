"""A TLS client for the HTTPS server's tests.

Usage: tls_client.py PORT CAFILE IDLE [notify]. Connects to 127.0.0.1:PORT,
checks the server's certificate for "localhost" against CAFILE, sends its
standard input, then writes to standard output every byte it receives until
the server closes or IDLE seconds pass without a byte (a server that closes
during the handshake has sent nothing). With "notify" it sends
close_notify after its input. The last line on standard error is "closed"
when the server ended the connection, else "open".
"""

import socket
import ssl
import sys

port, cafile, idle = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
notify = len(sys.argv) > 4 and sys.argv[4] == "notify"
data = sys.stdin.buffer.read()
context = ssl.create_default_context(cafile=cafile)
raw = socket.create_connection(("127.0.0.1", port), timeout=30)
received = b""
state = "open"
try:
    tls = context.wrap_socket(raw, server_hostname="localhost")
    tls.sendall(data)
    tls.settimeout(idle)
    if notify:
        tls = tls.unwrap()
        state = "closed"
    while True:
        chunk = tls.recv(65536)
        if not chunk:
            state = "closed"
            break
        received += chunk
except socket.timeout:
    pass
except (ssl.SSLError, OSError):
    state = "closed"
sys.stdout.buffer.write(received)
sys.stderr.write(state + "\n")
