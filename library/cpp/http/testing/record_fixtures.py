#!/usr/bin/python3
"""Records the HTTP fixtures from real programs, over loopback only.

requests/: what curl sends, caught by a small listener.
responses/: what nginx-light answers (fixed, chunked, gzip, two kept-alive
answers on one connection) and what Python's http.server answers (HTTP/1.0,
body to the end of the stream).

Run again only to refresh the committed files: ./record_fixtures.py
"""
import os
import shutil
import socket
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "fixtures")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(port):
    for _ in range(50):
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            return
        except OSError:
            time.sleep(0.1)


def save(kind, name, data):
    os.makedirs(os.path.join(OUT, kind), exist_ok=True)
    with open(os.path.join(OUT, kind, name), "wb") as f:
        f.write(data)


def record_curl():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    base = "http://127.0.0.1:%d" % port
    many = []
    for i in range(30):
        many += ["-H", "X-Trace-%02d: %s" % (i, "v" * (20 + i))]
    cases = [
        ("curl-get", ["curl", "-s", base + "/search?q=secret&page=2"]),
        ("curl-headers", ["curl", "-s", "-A", "veskler-fixture", "-H", "Accept-Encoding: gzip, deflate, br",
                          "-H", "Cookie: a=1; b=2"] + many + [base + "/a/b/c"]),
        ("curl-form", ["curl", "-s", "-d", "user=alice&token=abc%20def", base + "/validate/x"]),
        ("curl-chunked", ["curl", "-s", "-H", "Transfer-Encoding: chunked", "--data-binary", "@-",
                          base + "/upload"]),
        ("curl-json", ["curl", "-s", "-H", "Content-Type: application/json", "-H", "Expect: 100-continue",
                       "--data-binary", '{"secret": "x", "type": "gitlab"}', base + "/validate/ssl"]),
        ("curl-put", ["curl", "-s", "-X", "PUT", "--data-binary", "0123456789" * 50, base + "/put"]),
    ]
    for name, command in cases:
        proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        if name == "curl-chunked":
            proc.stdin.write(b"first part of the body\n" * 40)
        proc.stdin.close()
        conn, _ = listener.accept()
        conn.settimeout(1.0)
        data = b""
        try:
            while True:
                got = conn.recv(65536)
                if not got:
                    break
                data += got
                if b"Expect: 100-continue" in data and b"\r\n\r\n" in data and b"HTTP/1.1 100" not in data:
                    conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
                    data += b""  # the interim answer is ours, not the request's
        except socket.timeout:
            pass
        conn.sendall(b"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n")
        conn.close()
        proc.wait(timeout=10)
        save("requests", name, data)
    listener.close()


def exchange(port, requests, wait=1.0):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.settimeout(wait)
        for request in requests:
            s.sendall(request)
        data = b""
        try:
            while True:
                got = s.recv(65536)
                if not got:
                    break
                data += got
        except socket.timeout:
            pass
        return data


def record_nginx():
    root = tempfile.mkdtemp()
    try:
        www = os.path.join(root, "www")
        os.makedirs(www)
        with open(os.path.join(www, "small.txt"), "w") as f:
            f.write("hello from nginx\n" * 60)
        with open(os.path.join(www, "page.html"), "w") as f:
            f.write("".join("<p>line %d of a page that compresses well</p>\n" % i for i in range(400)))
        port = free_port()
        conf = os.path.join(root, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""daemon off; pid %(root)s/nginx.pid; error_log %(root)s/error.log;
events {}
http {
  access_log off; client_body_temp_path %(root)s; proxy_temp_path %(root)s;
  fastcgi_temp_path %(root)s; uwsgi_temp_path %(root)s; scgi_temp_path %(root)s;
  types { text/html html; text/plain txt; }
  server {
    listen 127.0.0.1:%(port)d;
    root %(www)s;
    gzip on; gzip_min_length 100; gzip_types text/plain;
    location /plain/ { gzip off; alias %(www)s/; }
  }
}
""" % {"root": root, "port": port, "www": www})
        nginx = subprocess.Popen(["nginx", "-c", conf, "-p", root], stderr=subprocess.DEVNULL)
        try:
            wait_for(port)
            get = lambda path, extra="": ("GET %s HTTP/1.1\r\nHost: localhost\r\n%s\r\n" % (path, extra)).encode()
            close = "Connection: close\r\n"
            save("responses", "nginx-fixed", exchange(port, [get("/plain/small.txt", close)]))
            save("responses", "nginx-gzip-chunked",
                 exchange(port, [get("/page.html", "Accept-Encoding: gzip\r\n" + close)]))
            save("responses", "nginx-keepalive",
                 exchange(port, [get("/plain/small.txt"), get("/plain/page.html")]))
            save("responses", "nginx-404", exchange(port, [get("/missing", close)]))
            fixed = exchange(port, [get("/plain/small.txt", close)])
            etag = [line for line in fixed.split(b"\r\n") if line.startswith(b"ETag: ")][0][6:].decode()
            save("responses", "nginx-304",
                 exchange(port, [get("/plain/small.txt", "If-None-Match: %s\r\n" % etag + close)]))
        finally:
            nginx.terminate()
            nginx.wait(timeout=10)
    finally:
        shutil.rmtree(root)


def record_python_server():
    root = tempfile.mkdtemp()
    try:
        with open(os.path.join(root, "data.txt"), "w") as f:
            f.write("python http.server body\n" * 50)
        port = free_port()
        server = subprocess.Popen(["/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", str(port)],
                                  cwd=root, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for(port)
            save("responses", "python-http10",
                 exchange(port, [b"GET /data.txt HTTP/1.0\r\nHost: localhost\r\n\r\n"]))
        finally:
            server.terminate()
            server.wait(timeout=10)
    finally:
        shutil.rmtree(root)


record_curl()
record_nginx()
record_python_server()
