#!/usr/bin/env python3
"""Reference update server for the web application's incremental update.

Serves a directory of web-app files:
  GET  /ovk-filemap.json   the file map: {"ts": <stamp>, "files": [{"path", "md5", "ts", "size"}, ...]}
  GET  /<file>             a file of the root as it is (sign-in pages of the web application)
                           with the lower-case hexadecimal MD5 of every file
  POST /<anything else>    the missing-files request: a file map whose "files" name the wanted paths;
                           answered with a zip package holding exactly those files
  GET  /ovk-filemap.json.sig   with --signing-key: the Base64 of the map's detached Ed25519
                           signature (content_signing.py makes keys); each entry then also
                           carries "sha256", the lower-case hexadecimal SHA-256 of the file
Used by the tests and by the demo. Listens on 127.0.0.1 only; prints "listening on <port>" once ready.

  update_server.py --root DIR [--port 0] [--ts N] [--cert leaf.pem --key leaf.key]
                   [--signing-key SECRET_KEY_FILE] [--sha256]
"""

import argparse
import hashlib
import http.server
import io
import json
import os
import mimetypes
import posixpath
import urllib.parse
import ssl
import sys
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import content_signing  # noqa: E402

FILEMAP_NAME = "ovk-filemap.json"
SIGNATURE_SUFFIX = ".sig"


def safe_relative_path(path):
    """The path when it names a file inside the root, else None."""
    if not isinstance(path, str) or not path or path.startswith("/") or "\\" in path or "\0" in path:
        return None
    parts = path.split("/")
    if any(part in ("", ".", "..") for part in parts):
        return None
    return posixpath.join(*parts)


def build_filemap(root, stamp, sha256=False):
    files = []
    for directory, subdirectories, names in os.walk(root):
        subdirectories.sort()
        for name in sorted(names):
            full = os.path.join(directory, name)
            if os.path.islink(full) or not os.path.isfile(full):
                continue
            relative = os.path.relpath(full, root).replace(os.sep, "/")
            with open(full, "rb") as handle:
                data = handle.read()
            entry = {
                "path": relative,
                "md5": hashlib.md5(data).hexdigest(),
                "ts": int(os.path.getmtime(full)),
                "size": len(data),
            }
            if sha256:
                entry["sha256"] = hashlib.sha256(data).hexdigest()
            files.append(entry)
    result = {"files": files}
    if stamp is not None:
        result["ts"] = stamp
    return result


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "PassepartoutUpdateServer/1"

    def log_message(self, format, *args):
        if self.server.verbose:
            super().log_message(format, *args)

    def send_bytes(self, status, data, content_type):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def filemap_bytes(self):
        return json.dumps(build_filemap(self.server.root, self.server.stamp, self.server.sha256)).encode()

    def do_GET(self):
        path = self.path.split("?")[0].rstrip("/")
        if path.endswith(FILEMAP_NAME):
            self.send_bytes(200, self.filemap_bytes(), "application/json")
        elif path.endswith(FILEMAP_NAME + SIGNATURE_SUFFIX) and self.server.signing_key:
            # Signs the map as the next GET of it serves it (the root does not change meanwhile).
            signature = content_signing.sign_bytes(self.server.signing_key, self.filemap_bytes())
            self.send_bytes(200, signature.encode(), "text/plain")
        else:
            # The web application's own pages, for a vendor's sign-in flow shown in the container's
            # sign-in window (the demo's sign-in page is served from here).
            relative = safe_relative_path(urllib.parse.unquote(self.path.split("?")[0].lstrip("/")))
            full = relative and os.path.join(self.server.root, relative)
            if not full or os.path.islink(full) or not os.path.isfile(full):
                self.send_bytes(404, b"not found", "text/plain")
                return
            with open(full, "rb") as handle:
                data = handle.read()
            self.send_bytes(200, data, mimetypes.guess_type(relative)[0] or "application/octet-stream")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        try:
            request = json.loads(self.rfile.read(length) or b"{}")
            wanted = [entry["path"] for entry in request.get("files", [])]
        except (ValueError, KeyError, TypeError, AttributeError):
            self.send_bytes(400, b"the request is no file map", "text/plain")
            return
        package = io.BytesIO()
        with zipfile.ZipFile(package, "w", zipfile.ZIP_DEFLATED) as archive:
            for path in wanted:
                relative = safe_relative_path(path)
                full = relative and os.path.join(self.server.root, relative)
                if not full or os.path.islink(full) or not os.path.isfile(full):
                    self.send_bytes(400, ("unknown file " + str(path)).encode(), "text/plain")
                    return
                archive.write(full, relative)
        self.send_bytes(200, package.getvalue(), "application/zip")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", required=True, help="directory of the web application's files")
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: any free one)")
    parser.add_argument("--ts", type=int, default=None, help="version stamp of the file map (absent when not given)")
    parser.add_argument("--cert", help="PEM certificate chain for HTTPS")
    parser.add_argument("--key", help="PEM private key for HTTPS")
    parser.add_argument("--signing-key", help="secret key file (content_signing.py keygen): the map is signed")
    parser.add_argument("--sha256", action="store_true", help="entries carry \"sha256\" (on with --signing-key)")
    parser.add_argument("--verbose", action="store_true")
    arguments = parser.parse_args()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", arguments.port), Handler)
    server.root = os.path.realpath(arguments.root)
    server.stamp = arguments.ts
    server.verbose = arguments.verbose
    server.signing_key = content_signing.load_secret_key(arguments.signing_key) if arguments.signing_key else None
    server.sha256 = arguments.sha256 or server.signing_key is not None
    if arguments.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(arguments.cert, arguments.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("listening on", server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
