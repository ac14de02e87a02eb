#!/usr/bin/env python3
"""Proxy overhead: fetches a 100 KiB and a 5 MiB body from a local TLS server directly and through
the container's "__veq_proxy", in one run, with the same client, and prints the ratios.

Usage: proxy_vs_direct.py --host build/bench/proxy/proxy_bench_host [--requests 200]
"""
import argparse
import http.client
import http.server
import os
import ssl
import statistics
import subprocess
import tempfile
import threading
import time

SMALL = os.urandom(100 * 1024)
LARGE = os.urandom(5 * 1024 * 1024)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        body = SMALL if self.path.startswith("/small") else LARGE
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def make_certificates(directory):
    def run(*args):
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=directory)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
        "-days", "2", "-subj", "/CN=Bench CA")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "leaf.key", "-out", "leaf.csr",
        "-subj", "/CN=127.0.0.1")
    with open(os.path.join(directory, "san.ext"), "w") as ext:
        ext.write("subjectAltName=IP:127.0.0.1\n")
    run("openssl", "x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "leaf.pem", "-days", "2", "-extfile", "san.ext")


def measure(connect, path, count, headers):
    connection = connect()
    times = []
    total_bytes = 0
    start = time.perf_counter()
    for _ in range(count):
        begin = time.perf_counter()
        connection.request("GET", path, headers=headers)
        response = connection.getresponse()
        body = response.read()
        if response.status != 200:
            raise RuntimeError(f"{path}: status {response.status}")
        total_bytes += len(body)
        times.append(time.perf_counter() - begin)
    elapsed = time.perf_counter() - start
    connection.close()
    return statistics.median(times), total_bytes / elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--requests", type=int, default=200)
    args = parser.parse_args()

    directory = tempfile.mkdtemp(prefix="pp-proxy-bench-")
    make_certificates(directory)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(directory, "leaf.pem"), os.path.join(directory, "leaf.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    tls_port = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()

    env = dict(os.environ, PASSEPARTOUT_EXTRA_CA_FILE=os.path.join(directory, "ca.pem"))
    host = subprocess.Popen([args.host], stdout=subprocess.PIPE, text=True, env=env)
    values = {}
    while len(values) < 2:
        line = host.stdout.readline()
        if not line:
            raise RuntimeError("the proxy host ended before it was ready")
        key, _, value = line.strip().partition("=")
        if key in ("port", "cookie"):
            values[key] = value
    port = int(values["port"])
    cookie = values["cookie"]
    try:
        client_context = ssl.create_default_context(cafile=os.path.join(directory, "ca.pem"))
        direct = lambda: http.client.HTTPSConnection("127.0.0.1", tls_port, context=client_context)
        proxied = lambda: http.client.HTTPConnection("127.0.0.1", port)
        prefix = f"/__veq_proxy/127.0.0.1:{tls_port}"
        proxy_headers = {"Cookie": cookie}
        for _ in range(2):  # warm both paths
            measure(direct, "/small", 5, {})
            measure(proxied, prefix + "/small", 5, proxy_headers)
        small_direct, _ = measure(direct, "/small", args.requests, {})
        small_proxy, _ = measure(proxied, prefix + "/small", args.requests, proxy_headers)
        _, large_direct = measure(direct, "/large", 20, {})
        _, large_proxy = measure(proxied, prefix + "/large", 20, proxy_headers)
    finally:
        host.terminate()
        host.wait()
        server.shutdown()
    print(f"100 KiB  direct median {small_direct * 1000:.2f} ms, through the proxy {small_proxy * 1000:.2f} ms, "
          f"ratio {small_proxy / small_direct:.2f} (target <= 1.5)")
    print(f"5 MiB    direct {large_direct / 2**20:.1f} MiB/s, through the proxy {large_proxy / 2**20:.1f} MiB/s, "
          f"ratio {large_proxy / large_direct:.2f} (target >= 0.7)")


if __name__ == "__main__":
    main()
