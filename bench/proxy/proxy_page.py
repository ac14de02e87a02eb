#!/usr/bin/env python3
"""Proxy overhead as the page sees it: a WebKitGTK page served by the local web server fetches a
100 KiB and a 5 MiB body from nginx over TLS on 127.0.0.1, directly and through "__veq_proxy", in
alternating rounds of one run, and the ratios are printed.

Usage: proxy_page.py --bench build/bench/proxy/proxy_page_bench [--page bench/proxy/page.html]
"""
import argparse
import json
import os
import subprocess
import time

from tls_peer import TlsPeer


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", required=True)
    parser.add_argument("--page", default=os.path.join(here, "page.html"))
    args = parser.parse_args()

    display = subprocess.Popen(["Xvfb", ":88", "-screen", "0", "1280x1024x24"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    time.sleep(1)
    try:
        with TlsPeer() as peer:
            env = dict(os.environ, DISPLAY=":88", GDK_BACKEND="x11", NO_AT_BRIDGE="1",
                       WEBKIT_DISABLE_COMPOSITING_MODE="1", PASSEPARTOUT_EXTRA_CA_FILE=peer.ca_file)
            output = subprocess.run([args.bench, args.page, str(peer.port), peer.leaf_file], env=env,
                                    stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True, timeout=600).stdout
    finally:
        display.terminate()
        display.wait()
    line = next((line for line in output.splitlines() if line.startswith("RESULT ")), None)
    if line is None:
        raise SystemExit("the page reported nothing")
    result = json.loads(line[len("RESULT "):])
    if "error" in result:
        raise SystemExit("the page failed: " + result["error"])
    print(f"100 KiB  direct {result['smallDirectMs']:.2f} ms, through the proxy {result['smallProxiedMs']:.2f} ms "
          f"(median of per-round means), ratio {result['smallProxiedMs'] / result['smallDirectMs']:.2f} "
          f"(target <= 1.5)")
    print(f"5 MiB    direct {result['largeDirectMiBs']:.1f} MiB/s, through the proxy "
          f"{result['largeProxiedMiBs']:.1f} MiB/s, ratio {result['largeProxiedMiBs'] / result['largeDirectMiBs']:.2f} "
          f"(target >= 0.7)")


if __name__ == "__main__":
    main()
