"""A TLS client for the HTTPS server's tests.

Usage: tls_client.py PORT CAFILE IDLE [notify] [due=N]. Connects to
127.0.0.1:PORT, checks the server's certificate for "localhost" against
CAFILE, sends its standard input, then writes to standard output every byte
it receives until the server closes or IDLE seconds pass without a byte
once the first has come (a server that closes during the handshake has sent
nothing). The first byte, and with "due=N" each byte until N have come, is
waited for 10 s at least: a slow server answers late, and a test that knows
how long its reply is stops as soon as it is whole. With "notify" it sends
close_notify after its input. The last line on standard error is "closed"
when the server ended the connection, else "open".
"""

import socket
import ssl
import sys

port, cafile, idle = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
notify = "notify" in sys.argv[4:]
due = 0
for arg in sys.argv[4:]:
    if arg.startswith("due="):
        due = int(arg[4:])
slow = max(idle, 10.0)
data = sys.stdin.buffer.read()
context = ssl.create_default_context(cafile=cafile)
raw = socket.create_connection(("127.0.0.1", port), timeout=30)
received = b""
state = "open"
try:
    tls = context.wrap_socket(raw, server_hostname="localhost")
    tls.sendall(data)
    if notify:
        tls.settimeout(idle)
        tls = tls.unwrap()
        state = "closed"
    while not due or len(received) < due:
        tls.settimeout(slow if not received or due else idle)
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
