#!/usr/bin/env python3
"""A minimal npm registry for the package test.

Serves the packages whose tarballs lie in one folder, as a registry does: the
document of each package name (its versions with their manifests, tarball URLs
and checksums) and the tarballs. It listens on 127.0.0.1, on a port the kernel
chooses, prints the registry's URL as its first line and serves until it is
stopped.

    python3 scripts/npm-registry.py FOLDER
"""

import base64
import hashlib
import http.server
import json
import os
import sys
import tarfile
import urllib.parse


def manifest_of(tarball):
    """The package.json in a package tarball (one top folder, whatever its name)."""
    with tarfile.open(tarball, "r:gz") as archive:
        for member in archive.getmembers():
            parts = member.name.split("/")
            if len(parts) == 2 and parts[1] == "package.json" and member.isfile():
                return json.load(archive.extractfile(member))
    raise ValueError(f"{tarball}: no package.json")


def documents(folder, url):
    """The registry document of every package name, by name."""
    packages = {}
    for file in sorted(os.listdir(folder)):
        if not file.endswith(".tgz"):
            continue
        path = os.path.join(folder, file)
        manifest = manifest_of(path)
        name, version = manifest["name"], manifest["version"]
        with open(path, "rb") as tarball:
            data = tarball.read()
        manifest["_id"] = f"{name}@{version}"
        manifest["dist"] = {
            "tarball": f"{url}/{urllib.parse.quote(name, safe='@')}/-/{file}",
            "shasum": hashlib.sha1(data).hexdigest(),
            "integrity": "sha512-" + base64.b64encode(hashlib.sha512(data).digest()).decode(),
        }
        scripts = manifest.get("scripts", {})
        if any(hook in scripts for hook in ("preinstall", "install", "postinstall")):
            manifest["hasInstallScript"] = True
        document = packages.setdefault(name, {"name": name, "dist-tags": {}, "versions": {}})
        document["versions"][version] = manifest
        document["dist-tags"]["latest"] = version
    return packages


def main():
    folder = sys.argv[1]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), None)
    url = f"http://127.0.0.1:{server.server_address[1]}"
    packages = documents(folder, url)

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path).lstrip("/")
            name, _, file = path.partition("/-/")
            if not file and name in packages:
                self.reply(200, "application/json", json.dumps(packages[name]).encode())
            elif file and name in packages and "/" not in file and file.endswith(".tgz") and \
                    os.path.isfile(os.path.join(folder, file)):
                with open(os.path.join(folder, file), "rb") as tarball:
                    self.reply(200, "application/octet-stream", tarball.read())
            else:
                self.reply(404, "application/json", b'{"error": "Not found"}')

        def reply(self, status, content_type, body):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server.RequestHandlerClass = Handler
    print(url, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
