#!/usr/bin/env python3
"""Runs the real application under Xvfb with a test bundle and checks what its page reported.

The page writes "E2E-RESULT PASS" or "E2E-RESULT FAIL: ..." to the container's log through the
bridge and then ends the application with "general.closeApplication". This script fails on a
FAIL line, on a missing result, on a non-zero exit or when the run exceeds its time limit.
"""
import argparse
import http.server
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading


class EchoHandler(http.server.BaseHTTPRequestHandler):
    """A remote site for proxied requests: answers with what it received. "/set-cookie?NAME"
    sets the cookie NAME=1 for the whole site."""

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode(errors="replace") if length else ""
        path, _, query = self.path.partition("?")
        echo = json.dumps({"method": self.command, "path": path, "cookie": self.headers.get("Cookie"),
                           "body": body}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(echo)))
        if path == "/set-cookie" and query:
            self.send_header("Set-Cookie", query + "=1; Path=/")
        self.end_headers()
        self.wfile.write(echo)

    do_GET = do_POST = answer

    def log_message(self, *args):
        pass


def start_echo_server(home):
    """Starts the HTTPS echo site on 127.0.0.1 with a certificate of a test CA made for this run.
    Returns the server, its "host:port" and the CA file the application is to trust."""
    directory = os.path.join(home, "echo-ca")
    os.makedirs(directory)
    with open(os.path.join(directory, "server.ext"), "w") as handle:
        handle.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    for command in (
            ["openssl", "req", "-x509", *curve, "-days", "2", "-subj", "/CN=Passepartout E2E CA",
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
             "-keyout", "ca.key", "-out", "ca.pem"],
            ["openssl", "req", *curve, "-subj", "/CN=127.0.0.1", "-keyout", "server.key", "-out", "server.csr"],
            ["openssl", "x509", "-req", "-days", "2", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-extfile", "server.ext", "-out", "server.pem"]):
        subprocess.run(command, cwd=directory, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), EchoHandler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(directory, "server.pem"), os.path.join(directory, "server.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, "127.0.0.1:%d" % server.server_address[1], os.path.join(directory, "ca.pem")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--bundle", required=True)
    parser.add_argument("--timeout", type=float, default=90)
    parser.add_argument("--expect", action="append", default=[], help="a text that must appear in the log")
    parser.add_argument("--env", action="append", default=[], help="KEY=VALUE for the application; {home} is "
                        "the run's temporary home")
    parser.add_argument("--update-server", metavar="ROOT",
                        help="start the reference update server for ROOT and tell the page its address "
                             "in sync/webapp/update-url.json of a copy of the bundle")
    parser.add_argument("--https-echo", action="store_true",
                        help="start an HTTPS echo site trusted through a test CA and tell the page its "
                             "host in sync/webapp/echo-host.json of a copy of the bundle")
    parser.add_argument("--pdf-contains", nargs=2, metavar=("FILE", "TEXT"),
                        help="after the run, the PDF FILE ({home} allowed) must hold TEXT")
    args = parser.parse_args()

    if not shutil.which("xvfb-run"):
        print("xvfb-run is missing (scripts/install-deps.sh installs it)", file=sys.stderr)
        return 1

    home = tempfile.mkdtemp(prefix="pp-e2e-")
    env = dict(os.environ)
    env.update({
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "XDG_RUNTIME_DIR": os.path.join(home, "runtime"),
        "PASSEPARTOUT_LOG": "debug",
        "GDK_BACKEND": "x11",
        "LIBGL_ALWAYS_SOFTWARE": "1",
        "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        "NO_AT_BRIDGE": "1",
    })
    for pair in args.env:
        key, _, value = pair.partition("=")
        env[key] = value.replace("{home}", home)
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    server = None
    bundle = args.bundle
    if args.update_server:
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "update-server",
                              "update_server.py")
        server = subprocess.Popen([sys.executable, script, "--root", args.update_server, "--ts", "1700000000"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        ready = server.stdout.readline()
        port = ready.strip().rsplit(" ", 1)[-1]
        bundle = os.path.join(home, "bundle")
        shutil.copytree(args.bundle, bundle)
        with open(os.path.join(bundle, "sync", "webapp", "update-url.json"), "w") as handle:
            handle.write('{"url": "http://127.0.0.1:%s"}' % port)
    echo = None
    if args.https_echo:
        echo, echo_host, authority = start_echo_server(home)
        env["PASSEPARTOUT_EXTRA_CA_FILE"] = authority
        if bundle == args.bundle:
            bundle = os.path.join(home, "bundle")
            shutil.copytree(args.bundle, bundle)
        with open(os.path.join(bundle, "sync", "webapp", "echo-host.json"), "w") as handle:
            handle.write(json.dumps({"host": echo_host}))
    command = ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24"]
    if shutil.which("dbus-run-session"):
        command += ["dbus-run-session", "--"]
    command += [args.app, "--bundle", bundle, "testing"]
    try:
        run = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, timeout=args.timeout, text=True, errors="replace")
        output, code = run.stdout, run.returncode
        if args.pdf_contains:
            pdf = args.pdf_contains[0].replace("{home}", home)
            text = subprocess.run(["pdftotext", pdf, "-"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  text=True, errors="replace").stdout if os.path.exists(pdf) else ""
            if args.pdf_contains[1] not in text:
                output += f"\nE2E-RESULT FAIL: the printed PDF {pdf} does not hold {args.pdf_contains[1]!r}: {text[:500]!r}"
    except subprocess.TimeoutExpired as expired:
        output = expired.stdout.decode(errors="replace") if isinstance(expired.stdout, bytes) else (expired.stdout or "")
        print(output[-20000:])
        print(f"E2E: no result within {args.timeout} s", file=sys.stderr)
        return 1
    finally:
        if server:
            server.terminate()
            server.wait()
        if echo:
            echo.shutdown()
        shutil.rmtree(home, ignore_errors=True)

    lines = [line for line in output.splitlines() if "E2E-RESULT" in line]
    failed = [line for line in lines if "E2E-RESULT FAIL" in line]
    missing = [text for text in args.expect if text not in output]
    if failed or not lines or code != 0 or missing:
        print(output[-20000:])
        for line in failed:
            print(line, file=sys.stderr)
        if not lines:
            print("E2E: the page reported no result", file=sys.stderr)
        if code != 0:
            print(f"E2E: the application exited with {code}", file=sys.stderr)
        for text in missing:
            print(f"E2E: missing log text: {text}", file=sys.stderr)
        return 1
    print(lines[-1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
