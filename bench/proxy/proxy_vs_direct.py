#!/usr/bin/env python3
"""Proxy overhead from a plain client: fetches a 100 KiB and a 5 MiB body from nginx over TLS on
127.0.0.1 directly and through the container's "__veq_proxy", in one run, with the same client,
and prints the ratios. proxy_page.py measures the same from a web page, as the page sees it.

Usage: proxy_vs_direct.py --host build/bench/proxy/proxy_bench_host [--requests 200]
"""
import argparse
import http.client
import os
import ssl
import statistics
import subprocess
import time

from tls_peer import TlsPeer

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

    with TlsPeer() as peer:
        env = dict(os.environ, PASSEPARTOUT_EXTRA_CA_FILE=peer.ca_file)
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
            client_context = ssl.create_default_context(cafile=peer.ca_file)
            direct = lambda: http.client.HTTPSConnection("127.0.0.1", peer.port, context=client_context)
            proxied = lambda: http.client.HTTPConnection("127.0.0.1", port)
            prefix = f"/__veq_proxy/127.0.0.1:{peer.port}"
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
    print(f"100 KiB  direct median {small_direct * 1000:.2f} ms, through the proxy {small_proxy * 1000:.2f} ms, "
          f"ratio {small_proxy / small_direct:.2f}")
    print(f"5 MiB    direct {large_direct / 2**20:.1f} MiB/s, through the proxy {large_proxy / 2**20:.1f} MiB/s, "
          f"ratio {large_proxy / large_direct:.2f}")


if __name__ == "__main__":
    main()
