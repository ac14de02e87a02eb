#!/usr/bin/env python3
"""Runs the real application under Xvfb with a test bundle and checks what its page reported.

The page writes "E2E-RESULT PASS" or "E2E-RESULT FAIL: ..." to the container's log through the
bridge and then ends the application with "general.closeApplication". This script fails on a
FAIL line, on a missing result, on a non-zero exit or when the run exceeds its time limit.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile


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
    command = ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24"]
    if shutil.which("dbus-run-session"):
        command += ["dbus-run-session", "--"]
    if args.xdotool:
        if not shutil.which("xdotool"):
            print("xdotool is missing (scripts/install-deps.sh installs it)", file=sys.stderr)
            return 1
        command += [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "xdotool_relay.py"), "--"]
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
        for absent in args.absent:
            path = absent.replace("{home}", home)
            if os.path.exists(path):
                output += f"\nE2E-RESULT FAIL: {path} exists"
    except subprocess.TimeoutExpired as expired:
        output = expired.stdout.decode(errors="replace") if isinstance(expired.stdout, bytes) else (expired.stdout or "")
        print(output[-20000:])
        print(f"E2E: no result within {args.timeout} s", file=sys.stderr)
        return 1
    finally:
        if server:
            server.terminate()
            server.wait()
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
