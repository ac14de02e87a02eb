"""The remote peer of the proxy benchmarks: nginx serving a 100 KiB and a 5 MiB body over TLS on
127.0.0.1, with a certificate from a throw-away authority, and allowing any origin to read them."""
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import time

SMALL_SIZE = 100 * 1024
LARGE_SIZE = 5 * 1024 * 1024


def _run(directory, *args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=directory)


def _free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class TlsPeer:
    """Use as a context manager; `port`, `ca_file` and `leaf_file` are set while it runs."""

    def __enter__(self):
        self.directory = tempfile.mkdtemp(prefix="pp-tls-peer-")
        directory = self.directory
        _run(directory, "openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key",
             "-out", "ca.pem", "-days", "2", "-subj", "/CN=Bench CA")
        _run(directory, "openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "leaf.key", "-out",
             "leaf.csr", "-subj", "/CN=127.0.0.1")
        with open(os.path.join(directory, "san.ext"), "w") as ext:
            ext.write("subjectAltName=IP:127.0.0.1\n")
        _run(directory, "openssl", "x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", "leaf.pem", "-days", "2", "-extfile", "san.ext")
        self.ca_file = os.path.join(directory, "ca.pem")
        self.leaf_file = os.path.join(directory, "leaf.pem")

        www = os.path.join(directory, "www")
        os.makedirs(www)
        for name, size in (("small", SMALL_SIZE), ("large", LARGE_SIZE)):
            with open(os.path.join(www, name), "wb") as body:
                body.write(os.urandom(size))
        for folder in ("logs", "temp"):
            os.makedirs(os.path.join(directory, folder))
        self.port = _free_port()
        user = "user root;" if os.getuid() == 0 else ""
        with open(os.path.join(directory, "nginx.conf"), "w") as conf:
            conf.write(f"""{user}
worker_processes 1;
pid {directory}/nginx.pid;
error_log {directory}/logs/error.log warn;
events {{ worker_connections 256; }}
http {{
    access_log off;
    sendfile on;
    keepalive_requests 1000000;
    client_body_temp_path {directory}/temp/body;
    proxy_temp_path {directory}/temp/proxy;
    fastcgi_temp_path {directory}/temp/fastcgi;
    uwsgi_temp_path {directory}/temp/uwsgi;
    scgi_temp_path {directory}/temp/scgi;
    default_type application/octet-stream;
    server {{
        listen 127.0.0.1:{self.port} ssl;
        ssl_certificate {directory}/leaf.pem;
        ssl_certificate_key {directory}/leaf.key;
        root {www};
        add_header Access-Control-Allow-Origin * always;
        add_header Cache-Control no-store always;
    }}
}}
""")
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        self.process = subprocess.Popen([nginx, "-p", directory, "-c", os.path.join(directory, "nginx.conf"),
                                         "-g", "daemon off;"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        context = ssl.create_default_context(cafile=self.ca_file)
        for _ in range(100):
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as raw:
                    with context.wrap_socket(raw, server_hostname="127.0.0.1"):
                        return self
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("nginx did not start; see " + os.path.join(directory, "logs/error.log"))

    def __exit__(self, *exception):
        self.process.terminate()
        self.process.wait()
        shutil.rmtree(self.directory, ignore_errors=True)
        return False
