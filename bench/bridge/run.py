#!/usr/bin/env python3
"""Bridge round trip and start-up of the container against the bare engine, in one run.

Usage: run.py --app build/src/app/passepartout --bare build/bench/bridge/bare_webkit
                --bundle build/bench/bridge/bundle --page bench/bridge/bare.html [--runs 3]

Round trip: 10,000 awaited calls of a cheap function; median per call and calls per second.
Start-up: from process start to the page's "webViewDidInit" (the container's log line
"webview did init"), against the bare window's page reporting its start.
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import tempfile
import time


def environment(home):
    env = dict(os.environ)
    # The engine's sandbox starts a D-Bus proxy under the runtime directory; without a session
    # bus and that directory it can fail or hang at start.
    runtime = os.path.join(home, "runtime")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    env.update({"HOME": home, "XDG_RUNTIME_DIR": runtime, "XDG_CONFIG_HOME": home + "/config", "XDG_DATA_HOME": home + "/data",
                "XDG_CACHE_HOME": home + "/cache", "PASSEPARTOUT_LOG": "debug", "NO_AT_BRIDGE": "1",
                "GDK_BACKEND": "x11", "WEBKIT_DISABLE_COMPOSITING_MODE": "1"})
    return env


def run(command, ready_marker, env):
    """Returns (seconds to the ready marker, the RESULT json)."""
    start = time.monotonic()
    process = subprocess.Popen(["dbus-run-session", "--"] + command, env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, stdin=subprocess.DEVNULL, start_new_session=True)
    ready = None
    result = None
    for line in process.stdout:
        if ready is None and ready_marker in line:
            ready = time.monotonic() - start
        if "RESULT " in line:
            # The container's log shows the page's text with its JSON escapes.
            result = json.loads(line.split("RESULT ", 1)[1].strip().replace('\\"', '"'))
            break
    # Helper processes of the engine may keep the output open; the figures are in.
    try:
        process.wait(timeout=20)
    except subprocess.TimeoutExpired:
        pass
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()
    if ready is None or result is None:
        raise RuntimeError(f"{command[0]} gave no {'start-up marker' if ready is None else 'result'}")
    return ready, result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--bundle", required=True)
    parser.add_argument("--page", required=True)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()

    display = subprocess.Popen(["Xvfb", ":87", "-screen", "0", "1280x1024x24"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    time.sleep(1)
    os.environ["DISPLAY"] = ":87"
    ours, bare = [], []
    try:
        for _ in range(args.runs):
            home = tempfile.mkdtemp(prefix="pp-bench-")
            bare.append(run([args.bare, os.path.abspath(args.page)], "READY", environment(home)))
            shutil.rmtree(home, ignore_errors=True)
            home = tempfile.mkdtemp(prefix="pp-bench-")
            ours.append(run([args.app, "--bundle", args.bundle, "testing"], "webview did init", environment(home)))
            shutil.rmtree(home, ignore_errors=True)
    finally:
        display.terminate()

    def summary(samples):
        startup = statistics.median(s[0] for s in samples)
        # performance.now() is coarse in the engine: the mean per call is the sharper figure.
        median = statistics.median(s[1]["meanMs"] for s in samples)
        rate = statistics.median(s[1]["callsPerSecond"] for s in samples)
        return startup, median, rate

    os_, om, orate = summary(ours)
    bs, bm, brate = summary(bare)
    print(f"round trip   container: {om:.3f} ms per call, {orate:.0f} calls/s")
    print(f"round trip   bare engine: {bm:.3f} ms per call, {brate:.0f} calls/s")
    print(f"round trip   ratio (container / bare, per call): {om / bm:.2f}  (target <= 1.2)")
    print(f"start-up     container: {os_ * 1000:.0f} ms to webViewDidInit; bare window: {bs * 1000:.0f} ms")
    print(f"start-up     ratio: {os_ / bs:.2f}  (target <= 1.3)")


if __name__ == "__main__":
    main()
