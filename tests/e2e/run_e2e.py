#!/usr/bin/env python3
"""Runs the real application under Xvfb with a test bundle and checks what its page reported.

The page writes "E2E-RESULT PASS" or "E2E-RESULT FAIL: ..." to the container's log through the
bridge and then ends the application with "general.closeApplication". This script fails on a
FAIL line, on a missing result, on a non-zero exit or when the run exceeds its time limit.

With --runs N the application is started N times over the same home, one after the other; the
page reads which run it is from sync/webapp/e2e-run.json ({"run": n}, counted from 1) of the
run's copy of the bundle, and every run must report its own result.

With --private-media-index FIXTURE the application runs against a desktop media index of its own
(tests/fixtures/tracker/with-private-tracker.sh FIXTURE), and the page finds the indexed picture
folder in sync/webapp/media-index.json ({"pictures": path}) of the run's copy of the bundle. Without
the fixture's tools the run goes on without an index, and without that file.

With --launch-fails TEXT the launch must end: the application prints TEXT on a line of its own and
exits with status 1, and the page reports nothing.

With --kill-web-process-on TEXT the runner makes the web process crash for real: in each run, the
first log line that holds TEXT makes it kill the application's WebKitWebProcess processes (found
below the application's pid) with SIGKILL. With --close-window-on RUN TEXT, in run RUN the first
log line that holds TEXT makes it close the application's window as its user would, with Alt+F4 to
the window manager (xdotool in the application's display; implies --window-manager); such a run owes
no page result, as its page may be gone. (A web view whose web process has ended takes the keys, so
the application's own Ctrl+Q does not reach it then.)

With --window-manager (implied by --dialog-above-main and --window-seen) the application runs under
openbox in the test's display, as on a desktop where the window manager decides stacking and focus
(window_manager.py, which also watches where dialogs stand and which windows are shown).
"""
import argparse
import http.server
import json
import os
import shutil
import socket
import sqlite3
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse


class EchoHandler(http.server.BaseHTTPRequestHandler):
    """A remote site for proxied requests: answers with what it received. "/set-cookie?NAME"
    sets the cookie NAME=1 for the whole site."""

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode(errors="replace") if length else ""
        path, _, query = self.path.partition("?")
        if path == "/slow":
            # A download that takes about three seconds. The first part is more than the AJAX
            # proxy collects before it answers, so the rest reaches the page as it arrives.
            head = b"s" * (320 * 1024)
            chunk = b"s" * 8192
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Disposition", 'attachment; filename="slow.bin"')
            self.send_header("Content-Length", str(len(head) + len(chunk) * 8))
            self.end_headers()
            self.wfile.write(head)
            for _ in range(8):
                self.wfile.write(chunk)
                self.wfile.flush()
                time.sleep(0.4)
            return
        if path == "/attachment":
            # A download: an attachment whose name the page's user may already have.
            body = b"attachment body"
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Disposition", 'attachment; filename="%s"' % (query or "report.txt"))
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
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


def saved_server_address(home, bundle):
    """The loopback address and port the container remembered in its settings file; port 0 when
    there is none."""
    with open(os.path.join(bundle, "Info.json")) as handle:
        identifier = json.load(handle).get("CFBundleIdentifier", "")
    try:
        with open(os.path.join(home, "config", identifier, "settings.json")) as handle:
            saved = json.load(handle)
        return str(saved.get("VQProxyHost") or "127.0.0.1"), int(saved.get("VQProxyPort", 0))
    except (OSError, ValueError):
        return "127.0.0.1", 0


class ThirdPartyHandler(http.server.SimpleHTTPRequestHandler):
    """A site of another origin on a loopback port (8080 when it is free: the port of the local
    server's debugging origin): serves the bundle's third-party/ folder and records every request's
    path and cookies."""

    def __init__(self, *args, directory=None, seen=None, **kwargs):
        self.seen = seen
        super().__init__(*args, directory=directory, **kwargs)

    def record(self):
        self.seen.append({"method": self.command, "path": self.path, "cookie": self.headers.get("Cookie") or ""})

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()

    def do_GET(self):
        self.record()
        path, _, query = self.path.partition("?")
        if path == "/redirect" and query.startswith("to="):
            self.send_response(302)
            self.send_header("Location", urllib.parse.unquote(query[3:]))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        super().do_GET()

    def do_POST(self):
        self.record()
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def start_third_party_site(directory):
    """Starts the third-party site; returns the server, its origin and the list of requests seen."""
    seen = []

    def handler(*args, **kwargs):
        return ThirdPartyHandler(*args, directory=directory, seen=seen, **kwargs)

    try:
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 8080), handler)
    except OSError:
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, "http://127.0.0.1:%d" % server.server_address[1], seen


def install_stand_in_browser(env, record):
    """Makes a desktop entry the default handler of http and https addresses in the run's private
    XDG folders: it appends every address it is given to the file `record`, one a line."""
    applications = os.path.join(env["XDG_DATA_HOME"], "applications")
    os.makedirs(applications, exist_ok=True)
    script = os.path.join(env["HOME"], "stand-in-browser.py")
    with open(script, "w") as handle:
        handle.write("import sys\nwith open(sys.argv[1], 'a') as f:\n    f.write(sys.argv[2] + '\\n')\n")
    with open(os.path.join(applications, "stand-in-browser.desktop"), "w") as handle:
        handle.write("[Desktop Entry]\nType=Application\nName=Stand-in browser\n"
                     "Exec=%s %s %s %%u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n"
                     % (sys.executable, script, record))
    os.makedirs(env["XDG_CONFIG_HOME"], exist_ok=True)
    with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as handle:
        handle.write("[Default Applications]\nx-scheme-handler/http=stand-in-browser.desktop\n"
                     "x-scheme-handler/https=stand-in-browser.desktop\n")


def cookie_rows(path):
    """(name, value, host) of every cookie stored in the SQLite cookie file at path."""
    if not os.path.exists(path):
        return []
    with sqlite3.connect("file:%s?mode=ro" % path, uri=True) as db:
        return db.execute("SELECT name, value, host FROM moz_cookies").fetchall()


def child_pids(pid):
    """The pids of the direct children of pid (every thread's children)."""
    children = []
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return children
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/children" % (pid, task)) as handle:
                children += [int(value) for value in handle.read().split()]
        except OSError:
            pass
    return children


def descendant_pids(pid):
    """The pids of every process below pid."""
    found = []
    waiting = child_pids(pid)
    while waiting:
        child = waiting.pop()
        found.append(child)
        waiting += child_pids(child)
    return found


def program_name(pid):
    """The base name of the program pid runs (its argv[0]); empty when it is gone."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as handle:
            return os.path.basename(handle.read().split(b"\0", 1)[0].decode(errors="replace"))
    except OSError:
        return ""


def application_pid(launcher, app):
    """The pid of the application started (through xvfb-run and its helpers) by launcher; None
    before it runs."""
    app = os.path.realpath(app)
    for pid in descendant_pids(launcher):
        try:
            if os.path.realpath("/proc/%d/exe" % pid) == app:
                return pid
        except OSError:
            pass
    return None


def kill_web_processes(launcher, app):
    """Kills the application's web processes with SIGKILL; answers what was done, for the log."""
    pid = application_pid(launcher, app)
    if pid is None:
        return "E2E-RESULT FAIL: no application process to kill the web process of"
    killed = []
    for child in descendant_pids(pid):
        if program_name(child) == "WebKitWebProcess":
            try:
                os.kill(child, signal.SIGKILL)
                killed.append(child)
            except OSError:
                pass
    if not killed:
        return "E2E-RESULT FAIL: the application %d has no web process to kill" % pid
    return "E2E: killed the web process %s of the application %d" % (", ".join(map(str, killed)), pid)


def close_window(launcher, app):
    """Closes the application's window as its user would: Alt+F4 to the window manager, which closes
    the focused window (the application's, the only one). Answers what was done."""
    pid = application_pid(launcher, app)
    if pid is None:
        return "E2E-RESULT FAIL: no application process whose window to close"
    try:
        with open("/proc/%d/environ" % pid, "rb") as handle:
            variables = dict(item.decode(errors="replace").partition("=")[::2]
                             for item in handle.read().split(b"\0") if item)
    except OSError:
        return "E2E-RESULT FAIL: the environment of the application %d cannot be read" % pid
    env = dict(os.environ)
    for key in ("DISPLAY", "XAUTHORITY"):
        if key in variables:
            env[key] = variables[key]
    try:
        done = subprocess.run(["xdotool", "key", "alt+F4"], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=15)
    except (OSError, subprocess.TimeoutExpired) as error:
        return "E2E-RESULT FAIL: xdotool did not close the window: %s" % error
    if done.returncode != 0:
        return "E2E-RESULT FAIL: xdotool did not close the window: %s" % done.stdout.strip()
    return "E2E: closed the window of the application %d with Alt+F4" % pid


def run_watched(command, env, timeout, app, triggers):
    """Runs command like subprocess.run, and acts on its log as it comes: triggers are
    (TEXT, action) pairs; the first line holding TEXT calls action(launcher pid, app), once, and
    what it answers goes to the output. Answers (output, exit code, texts whose actions ran)."""
    process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, errors="replace", bufsize=1)
    lines = []
    fired = []
    done = set()

    def read():
        for line in process.stdout:
            lines.append(line)
            for index, (text, action) in enumerate(triggers):
                if text in line and index not in done:
                    done.add(index)
                    fired.append(text)
                    lines.append(action(process.pid, app) + "\n")

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    try:
        code = process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        for pid in reversed(descendant_pids(process.pid)):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        process.kill()
        process.wait()
        reader.join(5)
        raise subprocess.TimeoutExpired(command, timeout, output="".join(lines))
    reader.join()
    return "".join(lines), code, fired


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--bundle", help="the bundle; without it the application uses the one installed with it")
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
    parser.add_argument("--xdotool", action="store_true",
                        help="the page may ask for keys and clicks: log lines \"E2E-XDOTOOL <arguments>\" run xdotool "
                             "in the test's display (xdotool_relay.py)")
    parser.add_argument("--absent", action="append", default=[], metavar="FILE",
                        help="after the run, FILE ({home} allowed) must not exist")
    parser.add_argument("--panel-answer", action="append", default=[], metavar="LINE",
                        help="one answer of the test panel hook (PASSEPARTOUT_TEST_PANELS), in order: an "
                             "absolute path ({home} allowed) or an empty text for a cancelled panel")
    parser.add_argument("--make-pictures", metavar="DIR",
                        help="make a folder DIR ({home} allowed) with three small pictures (two JPEG, one PNG)")
    parser.add_argument("--make-dir", action="append", default=[], metavar="DIR",
                        help="make an empty folder DIR ({home} allowed) before the first run")
    parser.add_argument("--runs", type=int, default=1, help="start the application this many times, "
                        "keeping the home between the runs")
    parser.add_argument("--busy-port-run", type=int, metavar="RUN",
                        help="before this run, occupy the local server port the container remembered")
    parser.add_argument("--cookie-file", metavar="FILE",
                        help="the web view's cookie file ({home} allowed): after the runs it must exist and "
                             "must not hold the local server's session cookie")
    parser.add_argument("--cookie-file-holds", action="append", default=[], metavar="NAME=VALUE",
                        help="a cookie that the cookie file must hold after the runs")
    parser.add_argument("--write-file", nargs=2, action="append", default=[], metavar=("FILE", "TEXT"),
                        help="write TEXT (\\n for a line feed) to FILE ({home} allowed) before the first run")
    parser.add_argument("--session-cookie", default="pp_session",
                        help="the name of the local server's per-run session cookie")
    parser.add_argument("--remove-from-bundle", action="append", default=[], metavar="PATH",
                        help="remove PATH from a copy of the bundle before the first run")
    parser.add_argument("--write-in-bundle", nargs=2, action="append", default=[], metavar=("PATH", "TEXT"),
                        help="write TEXT (\\n for a line feed) to PATH of a copy of the bundle before the first run")
    parser.add_argument("--home-untouched", action="store_true",
                        help="after the runs, the home's config and data folders must hold no file")
    parser.add_argument("--third-party-site", action="store_true",
                        help="serve the bundle's third-party/ folder as a site of another origin on a loopback "
                             "port and tell the page its origin in sync/webapp/third-party.json")
    parser.add_argument("--third-party-never-sees-cookie", metavar="NAME",
                        help="no request to the third-party site may carry the cookie NAME")
    parser.add_argument("--log-absent", action="append", default=[], metavar="TEXT",
                        help="a text that must not appear in the log")
    parser.add_argument("--launch-fails", metavar="TEXT",
                        help="the launch must fail: the application prints TEXT and exits with status 1, "
                             "the page reports nothing")
    parser.add_argument("--private-media-index", metavar="FIXTURE",
                        help="run the application against a private desktop media index made in FIXTURE (not "
                             "below TMPDIR) and tell the page its picture folder in sync/webapp/media-index.json")
    parser.add_argument("--window-manager", action="store_true",
                        help="run the application under a window manager (openbox) in the test's display "
                             "(window_manager.py)")
    parser.add_argument("--dialog-above-main", metavar="TITLE",
                        help="under the window manager, every dialog must be titled TITLE and stand above the "
                             "window it belongs to, and one must be seen so (implies --window-manager)")
    parser.add_argument("--window-seen", metavar="TITLE",
                        help="under the window manager, say whether a window titled TITLE was shown (the log "
                             "gets \"E2E-WINDOW: seen 'TITLE'\"; implies --window-manager)")
    parser.add_argument("--shotwell-library", metavar="FIXTURE",
                        help="give the home the Shotwell library of FIXTURE (tests/fixtures/catalogues): its "
                             "pictures in {home}/Pictures, its photo.db where Shotwell keeps it, pointing there")
    parser.add_argument("--stand-in-browser", action="store_true",
                        help="make a stand-in the default browser: it records the addresses it is handed")
    parser.add_argument("--browser-got", action="append", default=[], metavar="TEXT",
                        help="after the run, an address handed to the stand-in browser must hold TEXT "
                             "({third_party} is the third-party site's origin)")
    parser.add_argument("--browser-never", action="append", default=[], metavar="TEXT",
                        help="after the run, no address handed to the stand-in browser may hold TEXT")
    parser.add_argument("--file-holds", nargs=2, action="append", default=[], metavar=("FILE", "TEXT"),
                        help="after the run, FILE ({home} allowed) must exist and hold TEXT")
    parser.add_argument("--kill-web-process-on", metavar="TEXT",
                        help="in each run, when a log line first holds TEXT, kill the application's web "
                             "processes with SIGKILL")
    parser.add_argument("--close-window-on", nargs=2, action="append", default=[], metavar=("RUN", "TEXT"),
                        help="in run RUN, when a log line first holds TEXT, close the application's window with "
                             "Alt+F4 to the window manager (implies --window-manager); that run owes no page result")
    parser.add_argument("--dir-exactly", nargs=2, action="append", default=[], metavar=("DIR", "NAMES"),
                        help="after the run, DIR ({home} allowed) must hold exactly the comma-separated NAMES")
    args = parser.parse_args()
    if not args.bundle and (args.update_server or args.https_echo or args.runs > 1 or args.busy_port_run
                            or args.third_party_site or args.private_media_index):
        parser.error("these options change a copy of the bundle: give --bundle")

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
    browser_record = os.path.join(home, "browser-addresses.txt")
    if args.stand_in_browser:
        install_stand_in_browser(env, browser_record)
    if args.panel_answer:
        panels = os.path.join(home, "panels.txt")
        with open(panels, "w") as handle:
            handle.writelines(line.replace("{home}", home) + "\n" for line in args.panel_answer)
        env["PASSEPARTOUT_TEST_PANELS"] = panels
    if args.make_pictures:
        folder = args.make_pictures.replace("{home}", home)
        os.makedirs(folder)
        for name, width, height in (("beach.jpg", 640, 480), ("forest.jpg", 480, 720), ("logo.png", 300, 200)):
            subprocess.run(["vips", "gaussnoise", os.path.join(folder, name), str(width), str(height)], check=True)
    for folder in args.make_dir:
        os.makedirs(folder.replace("{home}", home), exist_ok=True)
    if args.shotwell_library:
        pictures = os.path.join(home, "Pictures")
        shutil.copytree(os.path.join(args.shotwell_library, "Pictures"), pictures)
        database = os.path.join(env["XDG_DATA_HOME"], "shotwell", "data", "photo.db")
        os.makedirs(os.path.dirname(database))
        shutil.copyfile(os.path.join(args.shotwell_library, "photo.db"), database)
        with open(os.path.join(args.shotwell_library, "root.txt")) as handle:
            original = handle.readline().rstrip("\n")
        with sqlite3.connect(database) as db:
            db.execute("UPDATE PhotoTable SET filename = ? || substr(filename, ?)", (pictures, len(original) + 1))
    for path, text in args.write_file:
        with open(path.replace("{home}", home), "w") as handle:
            handle.write(text.replace("\\n", "\n"))
    server = None
    bundle = args.bundle
    update_url = None
    if args.update_server:
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "update-server",
                              "update_server.py")
        # Signed with the demo's content key, which the demo bundle requires; other bundles do not
        # fetch the signature.
        signing_key = os.path.join(os.path.dirname(script), "demo-content-signing.key")
        server = subprocess.Popen([sys.executable, script, "--root", args.update_server, "--ts", "1700000000",
                                   "--signing-key", signing_key],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        ready = server.stdout.readline()
        port = ready.strip().rsplit(" ", 1)[-1]
        update_url = "http://127.0.0.1:%s" % port
    if update_url or args.runs > 1 or args.remove_from_bundle or args.write_in_bundle:
        bundle = os.path.join(home, "bundle")
        shutil.copytree(args.bundle, bundle)
        if update_url:
            with open(os.path.join(bundle, "sync", "webapp", "update-url.json"), "w") as handle:
                handle.write('{"url": "%s"}' % update_url)
        for path in args.remove_from_bundle:
            os.remove(os.path.join(bundle, path))
        for path, text in args.write_in_bundle:
            with open(os.path.join(bundle, path), "w") as handle:
                handle.write(text.replace("\\n", "\n"))
    echo = None
    if args.https_echo:
        echo, echo_host, authority = start_echo_server(home)
        env["PASSEPARTOUT_EXTRA_CA_FILE"] = authority
        if bundle == args.bundle:
            bundle = os.path.join(home, "bundle")
            shutil.copytree(args.bundle, bundle)
        with open(os.path.join(bundle, "sync", "webapp", "echo-host.json"), "w") as handle:
            handle.write(json.dumps({"host": echo_host}))
    third_party = None
    third_party_seen = []
    if args.third_party_site:
        third_party, third_party_origin, third_party_seen = start_third_party_site(
            os.path.join(args.bundle, "third-party"))
        if bundle == args.bundle:
            bundle = os.path.join(home, "bundle")
            shutil.copytree(args.bundle, bundle)
        with open(os.path.join(bundle, "sync", "webapp", "third-party.json"), "w") as handle:
            handle.write(json.dumps({"origin": third_party_origin}))
    index_fixture = None
    if args.private_media_index:
        tools = ["/usr/libexec/tracker-miner-fs-3", "tracker3", "dbus-run-session", "gdbus", "convert"]
        missing_tools = [tool for tool in tools if not shutil.which(tool)]
        if missing_tools:
            print("E2E: no private media index (missing %s); the run has none" % ", ".join(missing_tools))
        else:
            index_fixture = os.path.realpath(args.private_media_index)
            if bundle == args.bundle:
                bundle = os.path.join(home, "bundle")
                shutil.copytree(args.bundle, bundle)
            with open(os.path.join(bundle, "sync", "webapp", "media-index.json"), "w") as handle:
                json.dump({"pictures": os.path.join(index_fixture, "Pictures")}, handle)
    command = ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24"]
    if index_fixture:
        # The fixture's session bus carries the index; its script points the XDG folders at the
        # fixture for the miner, so the application gets the run's own back.
        fixture_script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "tracker",
                                      "with-private-tracker.sh")
        command += ["bash", fixture_script, index_fixture, "env"]
        command += ["%s=%s" % (key, env[key]) for key in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                                           "XDG_CACHE_HOME", "XDG_RUNTIME_DIR")]
    elif shutil.which("dbus-run-session"):
        command += ["dbus-run-session", "--"]
    if args.window_manager or args.dialog_above_main or args.window_seen or args.close_window_on:
        command += [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "window_manager.py")]
        if args.dialog_above_main:
            command += ["--dialog-above-main", args.dialog_above_main]
        if args.window_seen:
            command += ["--window-seen", args.window_seen]
        command += ["--"]
    if args.xdotool:
        if not shutil.which("xdotool"):
            print("xdotool is missing (scripts/install-deps.sh installs it)", file=sys.stderr)
            return 1
        command += [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "xdotool_relay.py"), "--"]
    command += [args.app] + (["--bundle", bundle] if bundle else []) + ["testing"]
    outputs = []
    codes = []
    cookies = []
    try:
        for run_number in range(1, args.runs + 1):
            if args.runs > 1:
                with open(os.path.join(bundle, "sync", "webapp", "e2e-run.json"), "w") as handle:
                    json.dump({"run": run_number}, handle)
            blocker = None
            if args.busy_port_run == run_number:
                address, port = saved_server_address(home, bundle)
                if port == 0:
                    outputs.append("E2E-RESULT FAIL: no remembered server port to occupy before run %d" % run_number)
                    break
                blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                # The last run's connections may still wait on the port; a listening socket
                # keeps the container off it all the same.
                blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                blocker.bind((address, port))
                blocker.listen(1)
            triggers = [(args.kill_web_process_on, kill_web_processes)] if args.kill_web_process_on else []
            triggers += [(text, close_window) for number, text in args.close_window_on if int(number) == run_number]
            quit_by_runner = False
            try:
                if triggers:
                    stdout, returncode, fired = run_watched(command, env, args.timeout, args.app, triggers)
                    quit_by_runner = any(text in fired for number, text in args.close_window_on
                                         if int(number) == run_number)
                else:
                    run = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT, timeout=args.timeout, text=True,
                                         errors="replace")
                    stdout, returncode = run.stdout, run.returncode
            finally:
                if blocker:
                    blocker.close()
            outputs.append(stdout)
            codes.append(returncode)
            if (not args.launch_fails and not quit_by_runner
                    and not any("E2E-RESULT" in line for line in stdout.splitlines())):
                outputs.append("E2E-RESULT FAIL: run %d reported no result" % run_number)
        output = "\n".join(outputs)
        code = next((value for value in codes if value != 0), 0)
        if args.pdf_contains:
            pdf = args.pdf_contains[0].replace("{home}", home)
            text = subprocess.run(["pdftotext", pdf, "-"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  text=True, errors="replace").stdout if os.path.exists(pdf) else ""
            if args.pdf_contains[1] not in text:
                output += f"\nE2E-RESULT FAIL: the printed PDF {pdf} does not hold {args.pdf_contains[1]!r}: {text[:500]!r}"
        if args.home_untouched:
            for folder in ("config", "data"):
                for root, _, files in os.walk(os.path.join(home, folder)):
                    for name in files:
                        output += f"\nE2E-RESULT FAIL: the run wrote {os.path.join(root, name)}"
        for absent in args.absent:
            path = absent.replace("{home}", home)
            if os.path.exists(path):
                output += f"\nE2E-RESULT FAIL: {path} exists"
        if args.cookie_file:
            path = args.cookie_file.replace("{home}", home)
            cookies = cookie_rows(path)
            if not os.path.exists(path):
                output += f"\nE2E-RESULT FAIL: no cookie file at {path}"
            for name, value, host in cookies:
                if name == args.session_cookie:
                    output += f"\nE2E-RESULT FAIL: the cookie file holds the session cookie (host {host})"
            for pair in args.cookie_file_holds:
                name, _, value = pair.partition("=")
                if not any(row[0] == name and row[1] == value for row in cookies):
                    output += f"\nE2E-RESULT FAIL: the cookie file lacks {pair}: {cookies!r}"
        if args.third_party_never_sees_cookie:
            name = args.third_party_never_sees_cookie + "="
            for request in list(third_party_seen):
                if name in request["cookie"]:
                    output += "\nE2E-RESULT FAIL: the third-party site received the cookie %s with %s %s" % (
                        args.third_party_never_sees_cookie, request["method"], request["path"])
        if args.stand_in_browser:
            try:
                with open(browser_record) as handle:
                    addresses = handle.read().splitlines()
            except OSError:
                addresses = []
            output += "\nE2E: the stand-in browser was handed %r" % addresses
            for text in args.browser_got:
                text = text.replace("{third_party}", third_party_origin if third_party else "")
                if not any(text in address for address in addresses):
                    output += "\nE2E-RESULT FAIL: the browser was not handed an address with %r" % text
            for text in args.browser_never:
                if any(text in address for address in addresses):
                    output += "\nE2E-RESULT FAIL: the browser was handed an address with %r" % text
        for path, text in args.file_holds:
            path = path.replace("{home}", home)
            try:
                with open(path, "rb") as handle:
                    content = handle.read()
            except OSError:
                content = None
            if content is None or text.encode() not in content:
                output += "\nE2E-RESULT FAIL: %s does not hold %r: %r" % (path, text, (content or b"")[:200])
        for folder, names in args.dir_exactly:
            folder = folder.replace("{home}", home)
            found = sorted(os.listdir(folder)) if os.path.isdir(folder) else None
            if found != sorted(name for name in names.split(",") if name):
                output += "\nE2E-RESULT FAIL: %s holds %r, not %r" % (folder, found, names)
        for text in args.log_absent:
            if text in output:
                output += "\nE2E-RESULT FAIL: the log holds %r" % text
    except subprocess.TimeoutExpired as expired:
        output = expired.stdout.decode(errors="replace") if isinstance(expired.stdout, bytes) else (expired.stdout or "")
        print("\n".join(outputs + [output])[-20000:])
        print(f"E2E: no result within {args.timeout} s", file=sys.stderr)
        return 1
    finally:
        if server:
            server.terminate()
            server.wait()
        if echo:
            echo.shutdown()
        if third_party:
            third_party.shutdown()
        shutil.rmtree(home, ignore_errors=True)

    if args.launch_fails:
        expected = args.launch_fails.replace("{bundle}", os.path.realpath(bundle))
        printed = [line for line in output.splitlines() if line == expected]
        if code != 1 or not printed or "E2E-RESULT" in output:
            print(output[-20000:])
            print(f"E2E: expected exit status 1 and the text {expected!r} on its own line; "
                  f"the application exited with {code}", file=sys.stderr)
            return 1
        missing = [text for text in args.expect if text not in output]
        for text in missing:
            print(f"E2E: missing log text: {text}", file=sys.stderr)
        if missing:
            print(output[-20000:])
            return 1
        print("E2E: the launch failed as expected")
        return 0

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
